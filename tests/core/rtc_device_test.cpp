/*
 * Checks the RTC device and the monotonic timer that replaces it when its path does not exist,
 * first alone and then under the scheduler. A device is opened, started at a rate and then waited
 * on, where wait gives 1 for a tick, 0 when none came in time and -1 once closed. Paths in a
 * temporary directory make the outcome independent of the machine, except in the test on the
 * default device.
 */
#include "core/rtc_device.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/realtime_scheduler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace Halvern::Streamer {
namespace {

TEST(RtcDevice, MonotonicTimerStandsInForAMissingDevice) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  RtcDevice device(dir / "rtc");
  std::string error;
  ASSERT_TRUE(device.open(error));
  EXPECT_TRUE(device.is_stand_in());
  EXPECT_EQ(
      log.count("No " + (dir / "rtc") + " (No such file or directory) - RTC ticks come from a monotonic timer", 2), 1);
  EXPECT_EQ(device.wait(0), 0);  // not started: no tick yet
  ASSERT_TRUE(device.start(1000, error));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(device.wait(1000), 1);
  EXPECT_FALSE(device.start(0, error));
  EXPECT_EQ(error, "Invalid argument");
  device.close();
  EXPECT_EQ(device.wait(10), -1);
}

TEST(RtcDevice, NotADevice) {
  TestSupport::TempDir dir;
  RtcDevice device(dir.write("rtc", "plain file"));
  std::string error;
  ASSERT_TRUE(device.open(error));
  EXPECT_FALSE(device.is_stand_in());
  EXPECT_FALSE(device.start(1024, error));  // the rate ioctl is refused
  EXPECT_FALSE(error.empty());
}

// The scheduler on the machine's own device, or on its stand-in here.
TEST(RtcDevice, SchedulerTicksFromTheDevice) {
  TestSupport::LogCapture log;
  RealtimeScheduler scheduler;
  ASSERT_TRUE(scheduler.start(1024));
  // A start that succeeds may still have fallen back to sleep mode, and then neither of the lines
  // below is logged.
  if (scheduler.in_sleep_mode()) GTEST_SKIP() << "the device refuses periodic interrupts here";
  std::uint64_t before = scheduler.get_ticks();
  for (int i = 0; i < 5; ++i) scheduler.wait();
  EXPECT_GE(scheduler.get_ticks(), before + 5);
  // Exactly one of the two lines must be there, whichever source this machine provides.
  EXPECT_NE(log.contains("Started /dev/rtc interrupts OK", 3), log.contains("Started monotonic timer ticks OK", 3));
}

TEST(RtcDevice, SchedulerNamesTheStandInItStarted) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  RealtimeScheduler scheduler(std::make_unique<RtcDevice>(dir / "rtc"));
  ASSERT_TRUE(scheduler.start(1024));
  EXPECT_TRUE(log.contains("Started monotonic timer ticks OK", 3));
  EXPECT_FALSE(log.contains("interrupts OK", 3));
}

}  // namespace
}  // namespace Halvern::Streamer
