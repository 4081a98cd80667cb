/*
 * Runs the scheduler on a fake tick source and checks its clock in normal running, when the device
 * fails to open or start, and when it locks up later. The fixture's FakeTicks is the state shared
 * with the source inside the scheduler: tests set errors or the tick budget there and read back
 * the frequency and the number of closes. Whatever happens to the device, ticks have to keep
 * coming and an opened source has to be closed exactly once.
 */
#include "core/realtime_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "foundation/mt/sleep.h"
#include "support/fake_tick_source.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::FakeTicks;
using TestSupport::FakeTickSource;

class RealtimeSchedulerTest : public ::testing::Test {
protected:
  std::unique_ptr<RealtimeScheduler> make() {
    // The second argument is the watchdog period in seconds, kept short so that the lock-up test
    // needs no long wait.
    return std::make_unique<RealtimeScheduler>(std::make_unique<FakeTickSource>(ticks), 0.2);
  }
  // Waits for n ticks through the scheduler, as a stream thread does.
  static void wait_ticks(RealtimeScheduler& s, int n) {
    for (int i = 0; i < n; ++i) s.wait();
  }

  // Outlives the scheduler, which is a local of each test, so the close count can still be read
  // once the scheduler is gone.
  FakeTicks ticks;
  TestSupport::LogCapture log;
};

TEST_F(RealtimeSchedulerTest, DeviceTicks) {
  Torvex::XML::Configuration config;
  config.replace_root("sorvend");
  auto s = make();
  ASSERT_TRUE(s->start(config));
  EXPECT_EQ(ticks.frequency, 1024);
  EXPECT_TRUE(log.contains("RTC timing requested at 1024HZ", 2));
  EXPECT_TRUE(log.contains("Started /dev/rtc interrupts OK", 3));
  EXPECT_FALSE(s->in_sleep_mode());
  std::uint64_t before = s->get_ticks();
  wait_ticks(*s, 3);
  // At least three, not exactly three: the tick thread runs on its own and may count more before
  // the value is read.
  EXPECT_GE(s->get_ticks(), before + 3);
  // Destroying the scheduler ends its use of the source; the close count is final only after this.
  s.reset();
  EXPECT_EQ(ticks.closes, 1);
}

TEST_F(RealtimeSchedulerTest, ConfiguredFrequency) {
  Torvex::XML::Configuration config;
  config.replace_root("sorvend")->add("scheduler")->add("rtc")->set_attr("frequency", "2048");
  auto s = make();
  s->start(config);
  EXPECT_EQ(ticks.frequency, 2048);
  EXPECT_TRUE(log.contains("RTC timing requested at 2048HZ", 2));
}

TEST_F(RealtimeSchedulerTest, FallsBackToSleepMode) {
  struct Case {
    const char* what;
    const char* open_error;
    const char* start_error;
    const char* line;
  } cases[] = {
      {"no device", "No such file or directory", "",
       "Can't open /dev/rtc: No such file or directory - running non-realtime instead!"},
      {"rate refused", "", "Permission denied", "Can't start RTC interrupts: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the close count are shared by the cases, so both start afresh for the counts
    // below to belong to one case.
    log.clear();
    ticks.open_error = c.open_error;
    ticks.start_error = c.start_error;
    ticks.closes = 0;
    auto s = make();
    s->start(1024);
    EXPECT_EQ(log.count(c.line, 1), 1);
    EXPECT_TRUE(s->in_sleep_mode());
    std::uint64_t before = s->get_ticks();
    wait_ticks(*s, 3);  // ticks still come, every 10 ms
    EXPECT_GE(s->get_ticks(), before + 3);
    s.reset();
    // A device that failed to open leaves nothing to close. One that opened but refused the rate
    // is closed by start, and the destructor must not close it again.
    EXPECT_EQ(ticks.closes, c.start_error[0] ? 1 : 0);  // closed once, by start
  }
}

TEST_F(RealtimeSchedulerTest, LockedUpDeviceSwitchesToSleepModeOnce) {
  auto s = make();
  s->start(1024);
  wait_ticks(*s, 2);
  // The source gives no more ticks from here, as a hung device would; the watchdog has to notice
  // without any call from the test.
  ticks.budget = 0;
  ASSERT_TRUE(TestSupport::wait_until([&] { return s->in_sleep_mode(); }, 5));
  std::uint64_t after_switch = s->get_ticks();
  wait_ticks(*s, 3);
  EXPECT_GE(s->get_ticks(), after_switch + 3);
  EXPECT_EQ(ticks.closes, 1);    // closed by the tick thread, which owns it
  // At 0.2 s a round, 0.6 s gives a watchdog that failed to stand down the time to log the switch
  // again.
  Torvex::MT::sleep_us(600000);  // three more watchdog rounds
  EXPECT_EQ(log.count("RTC device locked up (probably unreliable HPET) - switching to sleep mode", 1), 1);
  EXPECT_FALSE(log.contains("still not running"));
  s.reset();
  // Still one: the destructor leaves alone a source that the tick thread has closed.
  EXPECT_EQ(ticks.closes, 1);
}

TEST_F(RealtimeSchedulerTest, WaitWithoutTickThreadReturns) {
  auto s = make();
  wait_ticks(*s, 2);  // never started: sleeps instead of blocking
  EXPECT_EQ(s->get_ticks(), 0u);
}

}  // namespace
}  // namespace Halvern::Streamer
