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
// The ticks cost a share of a core, so the server only configures the
// scheduler and the groups start it on demand: `acquire` while a real-time
// stream thread runs, `release` when it stops, and `stop_if_idle` (the main
// thread, about once a second and after a reload) stops it once nothing
// needs it.
// Threads: configure, start and stop on the main thread; stop_if_idle on
// the main thread or a reload's; acquire and release on any thread (the
// groups' editors); control_mutex
// serialises all of these and guards demand and frequency. wait on any
// stream thread; the destructor (which stops) at exit. mutex guards ticks'
// increments and the tick condition. Lock order: control_mutex, then mutex.
// Only the tick thread touches the source while it runs (the watchdog asks
// it to close the device instead of closing it under it).
class RealtimeScheduler {
public:
  static constexpr int DEFAULT_FREQUENCY = 1024;

  // watchdog_interval: seconds between the watchdog's checks.
  explicit RealtimeScheduler(std::unique_ptr<TickSource> source = nullptr, double watchdog_interval = 1.0);
  ~RealtimeScheduler();
  RealtimeScheduler(const RealtimeScheduler&) = delete;
  RealtimeScheduler& operator=(const RealtimeScheduler&) = delete;

  // Reads "scheduler/rtc/@frequency" (default 1024) for later starts.
  void configure(const Torvex::XML::Configuration& config);
  // Starts the ticks now; false when they already run.
  bool start(const Torvex::XML::Configuration& config);
  bool start(int frequency);
  // Ends both threads (each is told and woken, and cancelled only if it
  // does not end in time) and closes the device; waits sleep 10 ms
  // afterwards. A later start or acquire starts the ticks again.
  void stop();
  // A real-time stream thread begins or ends its cycles; the first one
  // starts the ticks at the configured frequency.
  void acquire();
  void release();
  // Stops the ticks when no real-time stream thread runs; true if it did.
  bool stop_if_idle();
  bool is_running() const { return running.load(); }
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
  bool start_ticks(int frequency);
  void stop_ticks();

  Torvex::MT::Mutex control_mutex;
  int demand = 0;                     // real-time stream threads running; under control_mutex
  int frequency = DEFAULT_FREQUENCY;  // under control_mutex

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
