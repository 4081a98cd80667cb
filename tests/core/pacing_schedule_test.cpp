#include "core/pacing_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/due_times.h"

namespace Halvern::Streamer {
namespace {

// Rates in bit/s that make round numbers: a byte a millisecond, two, half.
constexpr std::uint32_t MS_A_BYTE = 8000;
constexpr std::uint32_t HALF_MS_A_BYTE = 16000;
constexpr std::uint32_t TWO_MS_A_BYTE = 4000;

int rate_as_is(int rate, double) { return rate; }
int rate_capped(int rate, double) { return std::min(rate, 12000); }
int rate_doubled_for_a_second(int rate, double elapsed) { return elapsed < 1.0 ? 2 * rate : rate; }

struct ByteDue {
  std::uint64_t byte;
  double time;
};
struct BytesByTime {
  double time;
  std::uint64_t bytes;
};

// Entries are queued and the period begins (the first entry taken up) at
// `begins`; then the data may go on from elsewhere and more entries come;
// then bytes are sent and the entries they reached are taken up, and the
// stream may pause.
struct ScheduleRow {
  const char* name;
  std::vector<RateEntry> queued;
  std::vector<ByteDue> due;     // when each byte is due
  std::vector<BytesByTime> by;  // the bytes due by each time
  int (*profile)(int, double) = rate_as_is;
  double begins = 10.0;
  std::uint64_t moved_to = 0;  // 0: the data stays where it is
  std::vector<RateEntry> later{};
  std::uint64_t sent = 0;
  double sent_by = 0.0;
  double paused = 0.0;
};

const ScheduleRow schedule_rows[] = {
    {"OneRate",
     {{0, MS_A_BYTE, -1}},
     {{0, 10.0}, {1, 10.001}, {1000, 11.0}},
     {{9.0, 0}, {10.0, 0}, {10.5, 500}, {11.0, 1000}}},
    {"RatesChangeAhead",
     {{0, MS_A_BYTE, -1}, {1000, HALF_MS_A_BYTE, -1}, {3000, TWO_MS_A_BYTE, -1}},
     {{1000, 11.0}, {2000, 11.5}, {3000, 12.0}, {3500, 13.0}},
     {{11.25, 1500}, {12.0, 3000}, {12.5, 3250}}},
    // The period moved on to the entry at 1000 as the data passed it: the
    // bytes after it are due as before, those before it by its start.
    {"RatesChangeAsTheDataPasses",
     {{0, MS_A_BYTE, -1}, {1000, HALF_MS_A_BYTE, -1}, {3000, TWO_MS_A_BYTE, -1}},
     {{500, 11.0}, {1000, 11.0}, {2000, 11.5}, {3000, 12.0}, {3500, 13.0}},
     {{10.5, 1000}, {11.25, 1500}, {12.5, 3250}},
     rate_as_is,
     10.0,
     0,
     {},
     2200,
     11.6},
    // Bytes without a rate are due once one is known.
    {"AnUnknownRateAhead",
     {{0, MS_A_BYTE, -1}, {1000, 0, -1}, {2000, MS_A_BYTE, -1}},
     {{1000, 11.0}, {1001, PacingSchedule::NEVER}, {2500, PacingSchedule::NEVER}},
     {{10.5, 500}, {50.0, 1000}}},
    {"NoRateKnown", {{0, 0, -1}}, {{0, 10.0}, {1, PacingSchedule::NEVER}}, {{50.0, 0}}},
    {"NotBegun", {}, {{0, PacingSchedule::NEVER}, {1000, PacingSchedule::NEVER}}, {{50.0, 0}}},
    // The data goes on from 5000: the entry at 3000 lies behind it.
    {"EntriesBehindTheBase",
     {{0, MS_A_BYTE, -1}},
     {{4000, 10.0}, {5000, 10.0}, {6000, 11.0}, {7000, 13.0}},
     {{10.5, 5500}, {12.0, 6500}},
     rate_as_is,
     10.0,
     5000,
     {{3000, HALF_MS_A_BYTE, -1}, {6000, TWO_MS_A_BYTE, -1}}},
    // Sent 300 bytes, then held back a quarter of a second: what was not
    // yet sent is due that much later.
    {"APause",
     {{0, MS_A_BYTE, -1}, {1000, HALF_MS_A_BYTE, -1}},
     {{300, 10.55}, {1000, 11.25}, {2000, 11.75}},
     {{10.3, 50}, {10.55, 300}, {11.25, 1000}},
     rate_as_is,
     10.0,
     0,
     {},
     300,
     10.3,
     0.25},
    {"ProfiledRates",
     {{0, MS_A_BYTE, -1}, {1000, HALF_MS_A_BYTE, -1}},
     {{1000, 11.0}, {2500, 12.0}},
     {{12.0, 2500}},
     rate_capped},
    // The rate clock starts when the first rate is taken up; an entry ahead
    // is profiled as at when it falls due.
    {"ProfiledAsAtWhenTheyFallDue",
     {{0, MS_A_BYTE, -1}, {1000, MS_A_BYTE, -1}, {2000, MS_A_BYTE, -1}},
     {{1000, 10.5}, {2000, 11.0}, {3000, 12.0}},
     {{10.75, 1500}, {11.5, 2500}},
     rate_doubled_for_a_second},
    // A day into the stream thread's clock, at rates that divide nothing:
    // no byte is held back by the rounding of either direction.
    {"AwkwardRatesADayIn",
     {{0, 2999999, -1}, {700001, 3000017, -1}, {1400003, 299993, -1}},
     {{700001, 86400.123 + 700001 * 8.0 / 2999999}},
     {},
     rate_as_is,
     86400.123},
};

class ScheduleTable : public ::testing::TestWithParam<ScheduleRow> {};

TEST_P(ScheduleTable, AnswersBothWays) {
  const ScheduleRow& row = GetParam();
  PacingSchedule schedule(16, row.profile);
  for (const RateEntry& e : row.queued) ASSERT_TRUE(schedule.entries().push(e));
  if (!row.queued.empty()) schedule.take_entries(row.begins);
  if (row.moved_to) schedule.move_to(row.moved_to);
  for (const RateEntry& e : row.later) ASSERT_TRUE(schedule.entries().push(e));
  if (row.sent) {
    schedule.count_sent(row.sent);
    if (schedule.entry_reached()) schedule.take_entries(row.sent_by);
  }
  if (row.paused > 0) {
    EXPECT_TRUE(schedule.pause(row.paused));
  }

  for (const ByteDue& d : row.due) {
    if (d.time == PacingSchedule::NEVER) {
      EXPECT_EQ(schedule.due_time(d.byte), PacingSchedule::NEVER) << d.byte;
    } else {
      EXPECT_NEAR(schedule.due_time(d.byte), d.time, 1e-9) << d.byte;
    }
  }
  for (const BytesByTime& b : row.by) EXPECT_EQ(schedule.bytes_due(b.time), b.bytes) << b.time;

  // Both directions rise, and go round: a byte is due by the time it is due.
  std::vector<std::uint64_t> probes;
  for (std::uint64_t n = 0; n < 3000; ++n) probes.push_back(n);
  for (std::uint64_t n = 3000; n < 2000000; n += 997) probes.push_back(n);
  double last = -PacingSchedule::NEVER;
  for (const std::uint64_t n : probes) {
    const double t = schedule.due_time(n);
    ASSERT_GE(t, last) << n;
    last = t;
    if (t != PacingSchedule::NEVER) {
      ASSERT_GE(schedule.bytes_due(t), n) << n << " due at " << t;
    }
  }
  std::uint64_t bytes = 0;
  for (double t = row.begins - 1; t < row.begins + 10; t += 0.0173) {
    ASSERT_GE(schedule.bytes_due(t), bytes) << t;
    bytes = schedule.bytes_due(t);
  }
}

INSTANTIATE_TEST_SUITE_P(PacingSchedule, ScheduleTable, ::testing::ValuesIn(schedule_rows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A sender that sends what is due, in packets, and takes up each entry as
// its data passes it: every byte is due when it was due before any entry
// was taken up, and never goes out before that.
TEST(PacingSchedule, TakingEntriesUpMovesNoDueTime) {
  const std::vector<RateEntry> entries = {{0, MS_A_BYTE, 1.0},        {1000, HALF_MS_A_BYTE, 2.0},
                                          {1500, HALF_MS_A_BYTE, -1}, {2600, TWO_MS_A_BYTE, -1},
                                          {2601, MS_A_BYTE, 3.0},     {4000, 0, -1}};
  PacingSchedule schedule(16, rate_as_is);
  for (const RateEntry& e : entries) ASSERT_TRUE(schedule.entries().push(e));
  EXPECT_EQ(schedule.take_entries(10.0), 1.0);
  std::vector<double> planned;
  for (std::uint64_t n = 0; n <= 4000; ++n) planned.push_back(schedule.due_time(n));
  EXPECT_EQ(schedule.due_time(4001), PacingSchedule::NEVER);

  const std::uint64_t packet = 188;
  std::vector<double> npts;
  for (double t = 10.0; t < 20.0; t += 0.01) {
    while (schedule.bytes_due(t) >= schedule.position() + packet) {
      const std::uint64_t first = schedule.position();
      ASSERT_LE(first + packet, 4000u);
      EXPECT_LE(planned[first + packet], t + 1e-9) << first;
      for (std::uint64_t k = 0; k <= packet; ++k)
        ASSERT_NEAR(schedule.due_time(first + k), planned[first + k], 1e-9) << first + k;
      schedule.count_sent(packet);
      if (!schedule.entry_reached()) continue;
      if (const double npt = schedule.take_entries(t); npt >= 0) npts.push_back(npt);
    }
  }
  // The last whole packet before the entry of unknown rate.
  EXPECT_EQ(schedule.position(), 4000 / packet * packet);
  EXPECT_EQ(npts, (std::vector<double>{2.0, 3.0}));
}

// Where the next period begins when a rate is taken up after none was
// known: where the data is, whatever the last period left behind.
TEST(PacingSchedule, ANewPeriodBeginsWhereTheDataIs) {
  struct Case {
    const char* what;
    std::vector<RateEntry> entries;
    void (*before)(PacingSchedule&);  // after 1000 bytes were sent by 11 s
    std::uint64_t base;
  } cases[] = {
      {"a reset", {{0, MS_A_BYTE, -1}}, [](PacingSchedule& s) { s.reset(); }, 1000},
      // The packet that showed the stream too far behind counts in the new
      // period.
      {"a reset, then the packet sent",
       {{0, MS_A_BYTE, -1}},
       [](PacingSchedule& s) {
         s.reset();
         s.count_sent(188);
       },
       1188},
      {"an entry of unknown rate passed",
       {{0, MS_A_BYTE, -1}, {1000, 0, -1}, {5000, HALF_MS_A_BYTE, -1}},
       nullptr,
       1000},
      {"the data dropped",
       {{0, MS_A_BYTE, -1}},
       [](PacingSchedule& s) {
         s.drop_entries();
         ASSERT_TRUE(s.entries().push({70000, HALF_MS_A_BYTE, -1}));
       },
       70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacingSchedule schedule(16, rate_as_is);
    for (const RateEntry& e : c.entries) ASSERT_TRUE(schedule.entries().push(e));
    schedule.take_entries(10.0);
    schedule.count_sent(1000);
    if (schedule.entry_reached()) schedule.take_entries(11.0);
    if (c.before) c.before(schedule);
    ASSERT_EQ(schedule.rate(), 0);
    EXPECT_EQ(schedule.bytes_due(30.0), schedule.base());
    EXPECT_EQ(schedule.due_time(schedule.position() + 1), PacingSchedule::NEVER);
    schedule.take_entries(20.0);
    EXPECT_NE(schedule.rate(), 0);
    EXPECT_EQ(schedule.base(), c.base);
    EXPECT_EQ(schedule.position(), c.base);
    EXPECT_EQ(schedule.due_time(c.base), 20.0);
    EXPECT_EQ(schedule.bytes_due(20.0), c.base);
  }
}

// Data read past a new end goes: its entries go with it, and the entry
// to be taken up next lies no further than where the input goes on.
TEST(PacingSchedule, EntriesBeyondWhereTheInputGoesOnAreDropped) {
  PacingSchedule schedule(16, rate_as_is);
  for (const RateEntry e : {RateEntry{0, MS_A_BYTE, -1}, RateEntry{1000, HALF_MS_A_BYTE, -1},
                            RateEntry{2000, TWO_MS_A_BYTE, -1}, RateEntry{3000, MS_A_BYTE, -1}})
    ASSERT_TRUE(schedule.entries().push(e));
  schedule.take_entries(10.0);
  schedule.drop_entries_from(2000);
  EXPECT_DOUBLE_EQ(schedule.due_time(4000), 12.5);
  // Nothing but the next entry is left, and it is pulled back.
  schedule.drop_entries_from(800);
  EXPECT_DOUBLE_EQ(schedule.due_time(4000), 12.4);
  schedule.count_sent(800);
  EXPECT_TRUE(schedule.entry_reached());
  schedule.take_entries(10.8);
  EXPECT_EQ(schedule.rate(), static_cast<int>(HALF_MS_A_BYTE));
  EXPECT_EQ(schedule.base(), 800u);
  EXPECT_DOUBLE_EQ(schedule.due_time(4000), 12.4);
}

// The profiles' elapsed time counts from the first rate taken up, and again
// from the first after the clock is restarted (a seek).
TEST(PacingSchedule, TheRateClockRestarts) {
  PacingSchedule schedule(16, rate_doubled_for_a_second);
  ASSERT_TRUE(schedule.entries().push({0, MS_A_BYTE, -1}));
  schedule.take_entries(10.0);
  EXPECT_EQ(schedule.rate(), static_cast<int>(2 * MS_A_BYTE));
  schedule.count_sent(1);
  // The last entry is taken up again while no other comes: the profile
  // has run out by then.
  schedule.take_entries(12.0);
  EXPECT_EQ(schedule.rate(), static_cast<int>(MS_A_BYTE));
  schedule.restart_rate_clock();
  schedule.reset();
  schedule.take_entries(20.0);
  EXPECT_EQ(schedule.rate(), static_cast<int>(2 * MS_A_BYTE));
}

TEST(PacingSchedule, NoPauseBeforeThePeriodBegins) {
  PacingSchedule schedule(16, rate_as_is);
  EXPECT_FALSE(schedule.pause(1.0));
  EXPECT_FALSE(schedule.begun());
  schedule.begin(5.0);
  EXPECT_TRUE(schedule.pause(1.0));
  EXPECT_EQ(schedule.due_time(0), 6.0);
}

// The filters' view of one unit: when each byte is due after its first, by
// the rate of the stretch it lies in.
TEST(PacingSchedule, AUnitsDueTimesFollowTheSchedule) {
  PacingSchedule schedule(16, rate_as_is);
  for (const RateEntry e :
       {RateEntry{0, MS_A_BYTE, -1}, RateEntry{1282, HALF_MS_A_BYTE, -1}, RateEntry{1752, TWO_MS_A_BYTE, -1}})
    ASSERT_TRUE(schedule.entries().push(e));
  schedule.take_entries(4.0);
  const DueTimes unit(schedule, 1000);
  const double expected[][2] = {{0, 0}, {188, 0.188}, {376, 0.329}, {752, 0.517}, {1128, 1.269}};
  for (const auto& e : expected) EXPECT_NEAR(unit.after(static_cast<std::uint64_t>(e[0])), e[1], 1e-9) << e[0];
}

}  // namespace
}  // namespace Halvern::Streamer
