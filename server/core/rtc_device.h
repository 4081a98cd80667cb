#pragma once

#include <string>

#include "core/tick_source.h"

namespace Halvern::Streamer {

// The periodic interrupt of the real-time clock device. Where the machine
// has no usable device, a monotonic interval timer stands in for it with the
// same ticks at the same rate (logged once), so the scheduler runs alike.
class RtcDevice : public TickSource {
public:
  explicit RtcDevice(std::string path = "/dev/rtc") : device_path(std::move(path)) {}
  ~RtcDevice() override;

  bool open(std::string& error) override;
  bool start(int frequency, std::string& error) override;
  int wait(int timeout_ms) override;
  void close() override;
  std::string describe() const override;

  bool is_stand_in() const { return stand_in; }

private:
  std::string device_path;
  int fd = -1;
  bool stand_in = false;  // fd is a timerfd, not the device
};

}  // namespace Halvern::Streamer
