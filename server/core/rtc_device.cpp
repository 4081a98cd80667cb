/*
 * Delivers periodic ticks from a clock device or, when that cannot be opened, from a monotonic
 * timerfd. A caller opens, starts at a frequency, then waits repeatedly; stand_in, set by open,
 * decides how start programs the descriptor, while wait polls and reads both kinds alike.
 */
#include "core/rtc_device.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/log/stream.h"

namespace Halvern::Streamer {

RtcDevice::~RtcDevice() { close(); }

bool RtcDevice::open(std::string& error) {
  close();
  fd = ::open(device_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return true;
  error = std::strerror(errno);
  // From here error keeps the device's failure text, even when the timer works and open returns
  // true.
  fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return false;
  stand_in = true;
  Torvex::Log::Summary log;
  log << "No " << device_path << " (" << error << ") - RTC ticks come from a monotonic timer" << std::endl;
  return true;
}

bool RtcDevice::start(int frequency, std::string& error) {
  if (fd < 0 || frequency <= 0) {
    error = std::strerror(EINVAL);
    return false;
  }
  if (stand_in) {
    long period = 1000000000L / frequency;
    itimerspec timer{};
    timer.it_interval.tv_sec = period / 1000000000L;
    timer.it_interval.tv_nsec = period % 1000000000L;
    // A zero first expiry would leave the timer disarmed, so the first tick comes one period after
    // the start. At 1024 Hz that is 976562 ns, the fraction cut off.
    timer.it_value = timer.it_interval;
    if (::timerfd_settime(fd, 0, &timer, nullptr) == 0) return true;
  } else if (::ioctl(fd, RTC_IRQP_SET, static_cast<unsigned long>(frequency)) == 0 && ::ioctl(fd, RTC_PIE_ON, 0) == 0) {
    return true;
  }
  error = std::strerror(errno);
  return false;
}

int RtcDevice::wait(int timeout_ms) {
  if (fd < 0) return -1;
  // Bounded, so that a device that stops interrupting cannot hold the tick
  // thread for ever.
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready == 0) return 0;
  if (ready < 0) return errno == EINTR ? 0 : -1;
  // The read consumes the pending ticks, or poll would report ready again at once. The value is
  // dropped: several ticks missed since the last wait return as a single 1.
  std::uint64_t data = 0;
  return ::read(fd, &data, sizeof data) == static_cast<ssize_t>(sizeof data) ? 1 : -1;
}

std::string RtcDevice::describe() const { return stand_in ? "monotonic timer ticks" : device_path + " interrupts"; }

void RtcDevice::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  stand_in = false;
}

}  // namespace Halvern::Streamer
