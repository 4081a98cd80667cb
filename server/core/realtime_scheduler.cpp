#include "core/realtime_scheduler.h"

#include <algorithm>
#include <string>

#include "core/rtc_device.h"
#include "foundation/log/stream.h"
#include "foundation/mt/sleep.h"

namespace Halvern::Streamer {

namespace {

constexpr unsigned long SLEEP_TICK_US = 10000;
constexpr unsigned long FAILED_READ_PAUSE_US = 50000;
// Seconds a thread told to stop has to end by itself.
constexpr double STOP_GRACE = 2.0;

}  // namespace

RealtimeScheduler::RealtimeScheduler(std::unique_ptr<TickSource> tick_source, double watchdog_seconds)
    : source(tick_source ? std::move(tick_source) : std::make_unique<RtcDevice>()),
      watchdog_interval(watchdog_seconds) {}

RealtimeScheduler::~RealtimeScheduler() { stop(); }

void RealtimeScheduler::configure(const Torvex::XML::Configuration& config) {
  Torvex::MT::Mutex::Lock guard(control_mutex);
  frequency = config.get_value_int("scheduler/rtc/@frequency", DEFAULT_FREQUENCY);
}

void RealtimeScheduler::stop() {
  Torvex::MT::Mutex::Lock guard(control_mutex);
  stop_ticks();
}

void RealtimeScheduler::acquire() {
  Torvex::MT::Mutex::Lock guard(control_mutex);
  if (++demand == 1 && !running) start_ticks(frequency);
}

void RealtimeScheduler::release() {
  Torvex::MT::Mutex::Lock guard(control_mutex);
  if (demand > 0) --demand;
}

bool RealtimeScheduler::stop_if_idle() {
  Torvex::MT::Mutex::Lock guard(control_mutex);
  if (demand > 0 || !running) return false;
  Torvex::Log::Detail log;
  log << "No real-time stream thread running - stopping " << source->describe() << std::endl;
  stop_ticks();
  return true;
}

void RealtimeScheduler::stop_ticks() {
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    running = false;
    tick.broadcast();
  }
  stopping.signal();
  // The tick thread waits for the device at most a tenth of a second.
  if (watchdog_thread) watchdog_thread->finish(STOP_GRACE);
  if (realtime_thread) realtime_thread->finish(STOP_GRACE);
  watchdog_thread.reset();
  realtime_thread.reset();
  ticking = false;
  // A device given up by start or the watchdog is already closed.
  if (mode != Mode::SLEEP) {
    source->close();
    mode = Mode::SLEEP;
  }
}

bool RealtimeScheduler::start(const Torvex::XML::Configuration& config) {
  configure(config);
  Torvex::MT::Mutex::Lock guard(control_mutex);
  return start_ticks(frequency);
}

bool RealtimeScheduler::start(int wanted) {
  Torvex::MT::Mutex::Lock guard(control_mutex);
  return start_ticks(wanted);
}

bool RealtimeScheduler::start_ticks(int hz) {
  if (running) return false;
  // A stop before left the watchdog's wake-up set.
  stopping.clear();
  Torvex::Log::StreamSet log;
  log.summary << "RTC timing requested at " << hz << "HZ" << std::endl;
  std::string error;
  if (!source->open(error)) {
    log.error << "Can't open /dev/rtc: " << error << " - running non-realtime instead!" << std::endl;
  } else if (!source->start(hz, error)) {
    log.error << "Can't start RTC interrupts: " << error << std::endl;
    source->close();
  } else {
    log.detail << "Started " << source->describe() << " OK" << std::endl;
    mode = Mode::DEVICE;
  }

  running = true;
  realtime_thread = std::make_unique<RealtimeThread>(this);
  ticking = true;
  if (!realtime_thread->start()) {
    ticking = false;
    log.error << "Can't start realtime scheduler thread" << std::endl;
  } else if (!realtime_thread->set_priority(10, true)) {
    log.error << "Can't set realtime priority on realtime thread - not running as root?" << std::endl;
  }
  watchdog_thread = std::make_unique<WatchdogThread>(this);
  if (!watchdog_thread->start()) log.error << "Can't start realtime watchdog thread" << std::endl;
  return true;
}

void RealtimeScheduler::wait() {
  if (!ticking) {
    // No tick thread: the caller waits for the time of one tick itself.
    Torvex::MT::sleep_us(SLEEP_TICK_US);
    return;
  }
  Torvex::MT::Mutex::Lock guard(mutex);
  const std::uint64_t seen = ticks.load();
  // Counted out again however the wait ends, cancellation included (the
  // wait takes the mutex back before it unwinds).
  struct Waiting {
    int& count;
    explicit Waiting(int& n) : count(n) { ++count; }
    ~Waiting() { --count; }
  } waiting_here(waiters);
  // A wake-up that brings no new tick is spurious: wait on.
  while (ticks.load() == seen && running && ticking) tick.wait(mutex);
}

int RealtimeScheduler::waiting() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return waiters;
}

void RealtimeScheduler::make_tick() {
  Torvex::MT::Mutex::Lock guard(mutex);
  ++ticks;
  tick.broadcast();
}

void RealtimeScheduler::tick_loop() {
  while (running) {
    if (mode == Mode::SWITCHING) {
      source->close();
      mode = Mode::SLEEP;
    }
    if (mode == Mode::SLEEP) {
      // Without the device a tick is the passing of time itself.
      Torvex::MT::sleep_us(SLEEP_TICK_US);
    } else {
      // Bounded well below the watchdog's round, so that the switch it asks
      // for is made before it looks again.
      int got = source->wait(std::clamp(static_cast<int>(watchdog_interval * 100), 1, 100));
      if (got == 0) continue;
      // Nothing tells when a failing device reads again: it is given time.
      if (got < 0) Torvex::MT::sleep_us(FAILED_READ_PAUSE_US);
    }
    make_tick();
  }
}

void RealtimeScheduler::watchdog_loop() {
  const auto pause = static_cast<unsigned long>(watchdog_interval * 1e6);
  while (running) {
    const std::uint64_t before = ticks.load();
    if (stopping.wait_for(true, pause) || !running || ticks.load() != before) continue;
    Torvex::Log::Error log;
    Mode expected = Mode::DEVICE;
    if (mode.compare_exchange_strong(expected, Mode::SWITCHING)) {
      log << "RTC device locked up (probably unreliable HPET) - switching to sleep mode" << std::endl;
    } else {
      log << "Realtime scheduler still not running - something bad has happened!" << std::endl;
    }
  }
}

}  // namespace Halvern::Streamer
