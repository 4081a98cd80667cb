/*
 * Checks a duration held as seconds in a double: how text is parsed, how it is printed as hours,
 * minutes and seconds, and how the clock behaves. Two tables carry most of the rules.
 */
#include "foundation/time/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using Torvex::Time::Duration;

struct DurationParseCase {
  const char* text;
  double seconds;
};

// Number and unit pairs are added up until a unit is unknown: "30 bogus 10" stays at 30, and
// "1h30m" gives 1 because "h30m" is no unit. Units are case-sensitive. Colon forms take up to four
// fields, so "1:0:0:0:5" is one day and the fifth is ignored.
const DurationParseCase parse_cases[] = {
    {"", 0},
    {"abc", 0},
    {"30", 30},
    {"90", 90},
    {"30 bogus 10", 30},
    {"5 min", 300},
    {"250ms", 0.25},
    {"1.5h", 5400},
    {"1 hour 30 minutes", 5400},
    {"1h 30m", 5400},
    {"30 s 20", 50},
    {"-5 s", -5},
    {"1 week", 604800},
    {"2 weeks", 1209600},
    {"1 d", 86400},
    {"3 days", 259200},
    {"500 us", 0.0005},
    {"100 ns", 0.0000001},
    {"10 Min", 10},
    {"2 S", 2},
    {"1h30m", 1},
    {"2:30", 150},
    {"1:30:15", 5415},
    {"1:0:0:0", 86400},
    {"2:3:4:5", 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
    {"1:0:0:0:5", 86400},
    {"  45  ", 45},
    {"2:", 120},
};

TEST(DurationParse, Table) {
  for (const auto& c : parse_cases) {
    EXPECT_DOUBLE_EQ(Duration(std::string(c.text)).seconds(), c.seconds) << '"' << c.text << '"';
  }
}

struct HmsCase {
  double seconds;
  const char* text;
};

// Values are rounded to milliseconds before the split, so 59.9996 carries over to a full minute.
// Hours run on past 24.
const HmsCase hms_cases[] = {
    {0, "00:00:00"},       {5415.5, "01:30:15.5"},     {86400.25, "24:00:00.25"}, {0.0004, "00:00:00"},
    {59.9996, "00:01:00"}, {3723.456, "01:02:03.456"}, {9.5, "00:00:09.5"},       {0.001, "00:00:00.001"},
    {360000, "100:00:00"}, {-90.5, "-00:01:30.5"},
};

TEST(DurationHms, Table) {
  for (const auto& c : hms_cases) EXPECT_EQ(Duration(c.seconds).hms(), c.text) << c.seconds;
}

TEST(DurationSecondsText, InfinityHasNoDecimalExponentToTake) {
  EXPECT_EQ(Duration::seconds_text(std::numeric_limits<double>::infinity()), "inf");
}

TEST(DurationClock, MonotonicAndNonZero) {
  double a = Duration::clock();
  double b = Duration::clock();
  EXPECT_GT(a, 0.0);
  // Equality is allowed, as two readings may fall into the same tick.
  EXPECT_GE(b, a);
}

}  // namespace
