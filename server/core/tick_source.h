#pragma once

#include <string>

namespace Halvern::Streamer {

// A periodic interrupt as the real-time scheduler uses it: opened once, set
// to a rate, then waited on once per tick.
// Threads: open and start on the thread that starts the scheduler; wait and
// close only on the tick thread afterwards.
class TickSource {
public:
  virtual ~TickSource() = default;

  // False, with the system's error text, when the device cannot be had.
  virtual bool open(std::string& error) = 0;
  // Sets the rate (interrupts per second) and enables the interrupts.
  virtual bool start(int frequency, std::string& error) = 0;
  // Blocks until the next interrupt, at most timeout_ms: 1 for a tick, 0 when
  // none came in time, -1 when the read failed.
  virtual int wait(int timeout_ms) = 0;
  virtual void close() = 0;
  // What gives the ticks once started, as the log names it.
  virtual std::string describe() const { return "/dev/rtc interrupts"; }
};

}  // namespace Halvern::Streamer
