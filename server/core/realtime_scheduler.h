#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/tick_source.h"
#include "foundation/mt/cond_var.h"
#include "foundation/mt/condition.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/thread.h"
#include "foundation/xml/configuration.h"

namespace Halvern::Streamer {

// Paces the stream threads of real-time groups from one steady tick: a tick
// thread waits for each interrupt of the tick source and wakes every waiting
// stream thread; a watchdog checks every second that ticks still come and,
// when the device has stopped, switches to sleep mode (a tick every 10 ms).
// Threads: start and stop on the main thread, once each; wait on any
// stream thread; the destructor (which stops) at exit. mutex guards ticks'
// increments and the tick condition.
// Only the tick thread touches the source after start (the watchdog asks it
// to close the device instead of closing it under it).
class RealtimeScheduler {
 public:
  static constexpr int DEFAULT_FREQUENCY = 1024;

  // watchdog_interval: seconds between the watchdog's checks.
  explicit RealtimeScheduler(std::unique_ptr<TickSource> source = nullptr,
                             double watchdog_interval = 1.0);
  ~RealtimeScheduler();
  RealtimeScheduler(const RealtimeScheduler&) = delete;
  RealtimeScheduler& operator=(const RealtimeScheduler&) = delete;

  // Reads "scheduler/rtc/@frequency" (default 1024).
  bool start(const Torvex::XML::Configuration& config);
  bool start(int frequency);
  // Ends both threads (each is told and woken, and cancelled only if it
  // does not end in time) and closes the device; waits return at once
  // afterwards. Once the stream threads that wait on it have stopped.
  void stop();
  // Blocks until the next tick. Without a tick thread it sleeps 10 ms
  // instead, so a stream thread never waits for ever.
  void wait();

  std::uint64_t get_ticks() const { return ticks.load(); }
  // Threads blocked in wait() right now; for tests that must know a tick
  // will reach a waiting thread.
  int waiting();
  bool in_sleep_mode() const { return mode.load() != Mode::DEVICE; }

 private:
  enum class Mode { DEVICE, SWITCHING, SLEEP };

  class RealtimeThread : public Torvex::MT::Thread {
   public:
    explicit RealtimeThread(RealtimeScheduler* s) : scheduler(s) {}
    ~RealtimeThread() override { cancel(); }
    void run() override { scheduler->tick_loop(); }

   private:
    RealtimeScheduler* scheduler;
  };

  class WatchdogThread : public Torvex::MT::Thread {
   public:
    explicit WatchdogThread(RealtimeScheduler* s) : scheduler(s) {}
    ~WatchdogThread() override { cancel(); }
    void run() override { scheduler->watchdog_loop(); }

   private:
    RealtimeScheduler* scheduler;
  };

  void tick_loop();
  void watchdog_loop();
  void make_tick();

  Torvex::MT::Mutex mutex;
  Torvex::MT::CondVar tick;
  std::unique_ptr<TickSource> source;
  const double watchdog_interval;
  std::unique_ptr<RealtimeThread> realtime_thread;
  std::unique_ptr<WatchdogThread> watchdog_thread;
  Torvex::MT::Condition stopping;  // ends the watchdog's wait between checks
  std::atomic<bool> running{false};
  std::atomic<bool> ticking{false};  // a tick thread runs
  std::atomic<Mode> mode{Mode::SLEEP};
  std::atomic<std::uint64_t> ticks{0};
  int waiters = 0;  // under mutex
};

}  // namespace Halvern::Streamer
