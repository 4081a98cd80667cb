/*
 * Tests a 64-bit time stamp that counts seconds from 1900 in its upper 32 bits and a binary
 * fraction in the lower 32. The early tests tie the raw value to known epochs, and later ones
 * build on that to check splitting into calendar fields, text output, parsing, arithmetic and
 * local time. A raw value of zero doubles as the invalid stamp, which is how failed parsing and
 * bad fields show up throughout.
 */
#include "foundation/time/stamp.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using Torvex::Time::Duration;
using Torvex::Time::Split;
using Torvex::Time::Stamp;

// Builds stamps from calendar fields, so tests that use it also depend on the combining
// constructor.
Stamp at(int year, int month, int day, int hour = 0, int min = 0, double sec = 0) {
  return Stamp(Split{year, month, day, hour, min, sec});
}

void expect_split(const Split& s, int year, int month, int day, int hour, int min, double sec) {
  EXPECT_EQ(s.year, year);
  EXPECT_EQ(s.month, month);
  EXPECT_EQ(s.day, day);
  EXPECT_EQ(s.hour, hour);
  EXPECT_EQ(s.min, min);
  EXPECT_DOUBLE_EQ(s.sec, sec);
}

TEST(StampConvert, EpochsAndTimeT) {
  // The upper half, 0x83AA7E80, is 2208988800, the number of seconds from 1900 to 1970.
  EXPECT_EQ(at(1970, 1, 1).raw(), 0x83AA7E8000000000ULL);
  EXPECT_EQ(Stamp(std::time_t(0)).raw(), Stamp::POSIX_EPOCH);
  EXPECT_EQ(at(1900, 1, 1).raw(), 0u);
  // The first moment of 1900 has raw value zero and so cannot be told from an unset stamp.
  EXPECT_FALSE(at(1900, 1, 1).valid());
  EXPECT_EQ(std::time_t(Stamp(std::time_t(1700000000))), 1700000000);
  // The fraction is dropped on the way to time_t.
  EXPECT_EQ(std::time_t(Stamp(Stamp::POSIX_EPOCH + 0xFFFFFFFFu)), 0);
}

TEST(StampConvert, FromTimevalTruncatesMicroseconds) {
  timeval half{0, 500000};
  Stamp s = Stamp::from_timeval(half);
  EXPECT_EQ(s.raw() >> 32, 2208988800u);
  // Half a second is half of 2^32, which is the top bit of the fraction.
  EXPECT_EQ(s.raw() & 0xFFFFFFFFu, 1u << 31);
  timeval one{0, 1};
  EXPECT_EQ(Stamp::from_timeval(one).raw() & 0xFFFFFFFFu, 4294u);  // 4294.967 truncated
  Stamp now = Stamp::now();
  EXPECT_GT(now, at(2020, 1, 1));
}

TEST(StampCombine, MonthRangeAndCarry) {
  // A month outside 1 to 12 gives the zero stamp, whereas too large a day, hour or minute carries
  // into the next field.
  EXPECT_EQ(at(2024, 0, 1).raw(), 0u);
  EXPECT_EQ(at(2024, 13, 1).raw(), 0u);
  EXPECT_EQ(at(2024, 1, 32), at(2024, 2, 1));
  EXPECT_EQ(at(2024, 3, 1, 24), at(2024, 3, 2));
  // Minute 60 carries through hour, day and month into the new year.
  EXPECT_EQ(at(2023, 12, 31, 23, 60), at(2024, 1, 1));
  EXPECT_EQ(at(2024, 1, 1, 0, 0, -1).raw(), 0u);  // a negative second is not a moment
}

TEST(StampSplit, NamedDates) {
  expect_split(at(2000, 2, 29, 12).split(), 2000, 2, 29, 12, 0, 0);
  // 1900 is divisible by 100 but not by 400, so it has no 29 February and the next day is 1 March.
  expect_split(at(1900, 2, 28, 23, 59, 59).split(), 1900, 2, 28, 23, 59, 59);
  expect_split(at(1900, 3, 1).split(), 1900, 3, 1, 0, 0, 0);
  expect_split(at(2036, 2, 7, 6, 28, 15).split(), 2036, 2, 7, 6, 28, 15);
  // The largest count of seconds, 2^32 - 1, is the last second the format can hold.
  expect_split(Stamp(0xFFFFFFFF00000000ULL).split(), 2036, 2, 7, 6, 28, 15);
  expect_split(at(2024, 12, 31, 23, 59, 59.5).split(), 2024, 12, 31, 23, 59, 59.5);
  expect_split(at(1900, 12, 31).split(), 1900, 12, 31, 0, 0, 0);
  expect_split(at(1907, 12, 31).split(), 1907, 12, 31, 0, 0, 0);  // the year after a leap year ends late
}

// The calendar split is hand-written; hold it against the C library's own over
// every day of the range, at both ends of each day and at a moving time.
TEST(StampSplit, AgreesWithGmtimeOverWholeRange) {
  const uint64_t last = 0xFFFFFFFFULL;
  int failures = 0;
  auto check = [&](uint64_t seconds) {
    Stamp s(seconds << 32);
    // Move from the 1900 base to the 1970 base of time_t; dates before 1970 become negative.
    std::time_t t = static_cast<std::time_t>(seconds) - 2208988800LL;
    struct tm ref;
    // ASSERT returns from the lambda only, so the loop goes on with the next moment.
    ASSERT_NE(gmtime_r(&t, &ref), nullptr);
    Split got = s.split();
    struct tm mine;
    s.get_tm(mine);
    // The reference tm counts years from 1900 and months from 0. Turning the split back into a
    // stamp is part of the comparison, so both directions are covered.
    bool same = got.year == ref.tm_year + 1900 && got.month == ref.tm_mon + 1 && got.day == ref.tm_mday &&
                got.hour == ref.tm_hour && got.min == ref.tm_min && got.sec == ref.tm_sec &&
                mine.tm_wday == ref.tm_wday && Stamp(got) == s;
    // Every mismatch is counted, but only the first five are printed, to keep a systematic error
    // readable.
    if (!same && ++failures <= 5)
      ADD_FAILURE() << "seconds " << seconds << " split " << got.year << "-" << got.month << "-" << got.day;
  };
  uint64_t moving = 0;
  for (uint64_t day = 0; day * 86400 <= last; ++day) {
    uint64_t start = day * 86400;
    check(start);
    if (start + 86399 <= last) check(start + 86399);
    // 3607 shares no factor with 86400, so the time of day would repeat only after 86400 days,
    // more than the roughly 49710 in the range.
    moving = (moving + 3607) % 86400;
    if (start + moving <= last) check(start + moving);
  }
  // The range ends at 06:28:15 on its last day, so that second is not the end of a day and needs
  // its own check.
  check(last);
  EXPECT_EQ(failures, 0);
}

TEST(StampSplit, RoundTripKeepsFraction) {
  // Equality can be exact because the seconds need at most 6 bits before and 32 after the binary
  // point, well within the 53 bits of a double.
  for (uint64_t raw : {0x83AA7E8000000001ULL, 0xE2C1F1A07FFFFFFFULL, 0x0000000100000000ULL, 0xFFFFFFFFFFFFFFFFULL,
                       0xBC19A1D3ABCDEF12ULL}) {
    EXPECT_EQ(Stamp(Stamp(raw).split()).raw(), raw) << std::hex << raw;
  }
}

TEST(StampWeekday, MondayIsOneSundaySeven) {
  // The half second keeps the raw value away from zero, which would be the invalid stamp.
  EXPECT_EQ(at(1900, 1, 1, 0, 0, 0.5).weekday(), 1);
  EXPECT_EQ(at(2024, 1, 7).weekday(), 7);
  struct tm fields;
  at(2024, 1, 7, 3, 4, 5.75).get_tm(fields);
  // In struct tm Sunday is 0, not 7.
  EXPECT_EQ(fields.tm_wday, 0);
  EXPECT_EQ(fields.tm_sec, 5);
  EXPECT_EQ(fields.tm_yday, 0);
  EXPECT_EQ(fields.tm_isdst, 0);
}

struct TextCase {
  Stamp stamp;
  const char* iso;
  const char* rfc822;
};

TEST(StampText, IsoAndRfc822) {
  // ISO text shows the fraction without trailing zeros, while the RFC 822 form drops it. Adding
  // 200 to the raw value adds 200 / 2^32, about 0.0000000466 seconds, and this must appear in
  // plain digits without an exponent.
  const TextCase cases[] = {
      {Stamp(), "", ""},
      {at(1994, 11, 6, 8, 49, 37), "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {at(2006, 1, 2, 15, 4, 5), "2006-01-02T15:04:05Z", "Mon, 02 Jan 2006 15:04:05 GMT"},
      {at(2024, 1, 2, 3, 4, 5.5), "2024-01-02T03:04:05.5Z", "Tue, 02 Jan 2024 03:04:05 GMT"},
      {at(2024, 1, 2, 3, 4, 0.25), "2024-01-02T03:04:00.25Z", "Tue, 02 Jan 2024 03:04:00 GMT"},
      {Stamp(at(2024, 1, 2, 3, 4, 30).raw() + 4295), "2024-01-02T03:04:30.000001Z", "Tue, 02 Jan 2024 03:04:30 GMT"},
      {Stamp(at(2024, 1, 2, 3, 4).raw() + 200), "2024-01-02T03:04:00.0000000465661287Z",
       "Tue, 02 Jan 2024 03:04:00 GMT"},
      // The largest fraction rounds to the next second at nine decimals; it
      // must not show as second 60.
      {Stamp(at(2024, 1, 2, 3, 4, 59).raw() + 0xFFFFFFFFu), "2024-01-02T03:04:59.999999999Z",
       "Tue, 02 Jan 2024 03:04:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stamp.iso(), c.iso);
    EXPECT_EQ(c.stamp.rfc822(), c.rfc822);
  }
}

TEST(StampText, CompactAndPartialForms) {
  // The seconds of 5.9 separate cutting from rounding: the compact forms show 05.
  Stamp s = at(2024, 1, 2, 3, 4, 5.9);
  EXPECT_EQ(s.iso_minimal(), "20240102T030405");
  EXPECT_EQ(s.iso_date('-'), "2024-01-02");
  // A zero separator leaves the separator out.
  EXPECT_EQ(s.iso_date(0), "20240102");
  EXPECT_EQ(s.iso_time(':', true), "03:04:05");
  EXPECT_EQ(s.iso_time(0, false), "0304");
  // These are the forms of the C locale, in which a program runs until it calls setlocale.
  EXPECT_EQ(s.locale_date(), "01/02/24");
  EXPECT_EQ(s.locale_time(), "03:04:05");
  EXPECT_EQ(s.locale_date_time(), "01/02/24 03:04");
  Stamp zero;
  EXPECT_EQ(zero.iso_minimal(), "");
  EXPECT_EQ(zero.iso_date('-'), "");
  EXPECT_EQ(zero.iso_time(':', true), "");
  // Unlike the ISO forms, format does not test for the zero stamp and prints it as the start of
  // 1900.
  EXPECT_EQ(zero.format("%Y-%m-%d %a"), "1900-01-01 Mon");
}

TEST(StampText, FormatTooLongForBufferIsEmpty) {
  Stamp s = at(2024, 1, 2);
  EXPECT_EQ(s.format("%Y%m%d%Y%m%d%Y%m%d%Y%m%d%Y%m%d"), "");  // 40 characters and the NUL
  EXPECT_EQ(s.format("%Y%m%d%Y%m%d%Y%m%d%Y%m%d%Y%m%m"), "");  // 41 and the NUL
  // Four dates of 8 characters, then 6 and 1 more, make 39, which fits together with its NUL.
  EXPECT_EQ(s.format("%Y%m%d%Y%m%d%Y%m%d%Y%m%d%Y%mx"),
            "202401022024010220240102202401022024"
            "01x");
}

struct StampParseCase {
  const char* text;
  Stamp expected;
};

TEST(StampParse, Table) {
  const Stamp t = at(2024, 1, 2, 3, 4, 5);
  // Date and time must both be complete with seconds, or the result is the zero stamp. An offset
  // after the seconds does not shift the result: "+02:00" gives the same stamp as "Z".
  const StampParseCase cases[] = {
      {"2024-01-02T03:04:05Z", t},
      {"2024-01-02 03:04:05.25", at(2024, 1, 2, 3, 4, 5.25)},
      {"20240102T030405", t},
      {"2024-01-02T03:04:05+02:00", t},
      {"2024-01-02", Stamp()},
      {"2024-01-02T03:04", Stamp()},
      {"2024-13-02T03:04:05Z", Stamp()},
      {"2024-01-02X03:04:05Z", Stamp()},
      {"2024-01-02T03:04:-5Z", Stamp()},
      {"", Stamp()},
  };
  for (const auto& c : cases) EXPECT_EQ(Stamp(std::string(c.text)), c.expected) << c.text;
}

TEST(StampArithmetic, ShiftAndDifference) {
  Stamp t = at(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(t + Duration(90), at(2024, 1, 2, 3, 5, 35));
  EXPECT_EQ(t - Duration(5), at(2024, 1, 2, 3, 4, 0));
  EXPECT_EQ(t + Duration(-5), at(2024, 1, 2, 3, 4, 0));
  EXPECT_EQ((t + Duration(0.5)).raw() - t.raw(), 1ULL << 31);
  EXPECT_DOUBLE_EQ((at(2024, 1, 3) - at(2024, 1, 2)).seconds(), 86400);
  // The raw values are unsigned, yet the difference must carry a sign.
  EXPECT_DOUBLE_EQ((at(2024, 1, 2) - at(2024, 1, 3)).seconds(), -86400);
  EXPECT_DOUBLE_EQ(at(1970, 1, 1).seconds(), 2208988800.0);
}

// Sets a fixed time zone for each test and puts the old one back, as TZ is shared by the whole
// process. The zone is a POSIX rule, so no zone database is needed: five hours behind UTC, four
// from the second Sunday in March to the first in November.
class StampLocal : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz = tz != nullptr;
    // Copy the text now, as setenv may invalidate the pointer from getenv.
    if (had_tz) saved = tz;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was unset has to be removed again, since an empty TZ is not the same as
    // none.
    if (had_tz)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz = false;
  std::string saved;
};

TEST_F(StampLocal, LocaliseAndGlobaliseFollowDaylightSaving) {
  Stamp winter = at(2024, 1, 15, 12, 0, 0.75);
  Stamp summer = at(2024, 7, 15, 12);
  // Noon UTC is 07:00 in winter and 08:00 in summer.
  EXPECT_EQ(winter.localise(), at(2024, 1, 15, 7));  // fraction dropped
  EXPECT_EQ(summer.localise(), at(2024, 7, 15, 8));
  EXPECT_EQ(at(2024, 1, 15, 7).globalise(), at(2024, 1, 15, 12));
  EXPECT_EQ(at(2024, 7, 15, 8).globalise(), summer);
}

}  // namespace
