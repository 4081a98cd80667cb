#include "core/stream_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/realtime_scheduler.h"
#include "core/scheduled_stream.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

void StreamThread::configure(bool rt, int sleep_us, int burst, RealtimeScheduler* s, const Torvex::Time::Clock& clock) {
  realtime = rt;
  sleep_time = sleep_us;
  burst_length = burst;
  scheduler = s;
  time_source = &clock;
}

void StreamThread::start_cycles() {
  {
    Torvex::MT::Mutex::Lock guard(edit_mutex);
    let_go = false;
  }
  streams.attach();
  kick();
}

bool StreamThread::add_stream(ScheduledStream* stream) { return add_streams({stream}); }

bool StreamThread::add_streams(const std::vector<ScheduledStream*>& added, bool wait) {
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  const auto add = [&added](List& list) { list.insert(list.end(), added.begin(), added.end()); };
  // A sleeping loop would take the copy only after its sleep; the editor
  // (and, through the group mutex, every editor queued behind it) need not
  // wait that long.
  const auto kick_loop = [this] { wake.signal(); };
  const auto outcome = wait ? streams.edit(add, kick_loop) : streams.hand_over(add, kick_loop);
  if (outcome == Torvex::MT::HandOver<List>::Outcome::REFUSED) return false;
  // An added stream is served once the loop takes the copy, which it must
  // not leave for the pool.
  let_go = false;
  return true;
}

StreamThread::Removal StreamThread::remove_stream(ScheduledStream* stream) { return remove_streams({stream}); }

StreamThread::Removal StreamThread::remove_streams(const std::vector<ScheduledStream*>& gone) {
  return finish_removal(gone, offer_removal(gone), std::chrono::steady_clock::now() + PATIENCE);
}

namespace {

// Takes `gone` (sorted) out of a list.
void erase_streams(std::vector<ScheduledStream*>& list, const std::vector<ScheduledStream*>& gone) {
  std::erase_if(list, [&gone](ScheduledStream* s) { return std::binary_search(gone.begin(), gone.end(), s); });
}

std::vector<ScheduledStream*> sorted(std::vector<ScheduledStream*> streams) {
  std::sort(streams.begin(), streams.end());
  return streams;
}

}  // namespace

bool StreamThread::offer_removal(const std::vector<ScheduledStream*>& gone) {
  const std::vector<ScheduledStream*> removed = sorted(gone);
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  // A removed stream is still served until the loop takes the copy.
  return streams.offer([&removed](List& list) { erase_streams(list, removed); }, [this] { wake.signal(); }) !=
         Torvex::MT::HandOver<List>::Outcome::REFUSED;
}

StreamThread::Removal StreamThread::finish_removal(const std::vector<ScheduledStream*>& gone, bool offered,
                                                   std::chrono::steady_clock::time_point deadline) {
  // An offer taken left only its switch to wait for.
  const std::vector<ScheduledStream*> removed = offered ? std::vector<ScheduledStream*>{} : sorted(gone);
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  const auto outcome =
      offered ? streams.settle(deadline)
              : streams.edit_until([&removed](List& list) { erase_streams(list, removed); }, [this] { wake.signal(); },
                                   deadline);
  if (outcome != Torvex::MT::HandOver<List>::Outcome::TAKEN) return Removal::HELD;
  if (!streams.read().empty()) return Removal::TAKEN;
  // The loop is waiting for the lock or will come round to it at once:
  // nothing this editor does from here on waits for it.
  let_go = true;
  wake.signal();
  return Removal::EMPTIED;
}

int StreamThread::get_stream_count() {
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  return static_cast<int>(streams.read().size());
}

void StreamThread::die(bool wait) {
  stopping = true;
  wake.signal();
  PoolThread::die(wait);
}

double StreamThread::clock() const { return (time_source ? *time_source : Torvex::Time::Clock::system()).monotonic(); }

double StreamThread::next_wake(double deadline, double now, double period, double not_before) {
  // Woken early by an edit: the grid point still stands.
  if (deadline > now) return deadline;
  if (period <= 0) return now;
  // A cycle that overran is followed at once by the next, which sends for
  // the last grid point passed: one period's share when the overrun was
  // short. Skipping the grid point instead left every stream two periods'
  // bytes for the cycle after, and the longer cycle that made overran
  // again, so that a busy thread settled into cycles of double size.
  if (deadline + period >= not_before) return deadline + period;
  return deadline + std::ceil((not_before - deadline) / period) * period;
}

double StreamThread::cycle_time(double deadline, double now, double period) {
  // Before its grid point (a timer that fired early, a clock that stands
  // still) a cycle sends for the time it is: never ahead of the clock.
  if (now < deadline || period <= 0) return now;
  return deadline + std::floor((now - deadline) / period) * period;
}

bool StreamThread::pause(double& deadline, double not_before) {
  if (realtime && scheduler) {
    scheduler->wait();
    return false;
  }
  deadline = next_wake(deadline, clock(), period(), not_before);
  return sleep_until(deadline);
}

bool StreamThread::sleep_until(double deadline) {
  const double rest = deadline - clock();
  return rest > 0 && wake.wait_for(true, static_cast<unsigned long>(std::ceil(rest * 1e6)));
}

void StreamThread::open_ring() {
  ring_tried = true;
  // Kernels that count a ring against the locked-memory limit may refuse a
  // large one and take a smaller.
  int error = 0;
  for (unsigned entries = RING_ENTRIES; entries >= 64 && !ring; entries /= 4) {
    ring = Torvex::Net::SendRing::open(entries);
    if (!ring) error = errno;
  }
  if (ring) {
    Torvex::Log::Detail log;
    log << "Stream thread sends its UDP batches through an io_uring of " << ring->capacity() << " entries" << std::endl;
  } else {
    Torvex::Log::Summary log;
    log << "Warning: stream thread has no io_uring (" << std::strerror(error)
        << ") - sending each UDP batch with its own system call" << std::endl;
  }
}

void StreamThread::run() {
  // Told apart from the server's other threads in `top -H` and /proc.
  pthread_setname_np(pthread_self(), "stream-thread");
  // However the loop ends (an empty list, a stop, a cancellation), nobody
  // reads the list afterwards and editors switch it themselves.
  struct Leave {
    Torvex::MT::HandOver<List>& streams;
    ~Leave() { streams.detach(); }
  } leave{streams};
  const double start = clock();
  // The time base is taken first: the pacing of streams already waiting
  // is measured from it, and must not move by what opening the ring takes.
  if (!ring_tried) open_ring();
  double deadline = start;
  bool woken = false;
  // A ticked thread waits for the scheduler and has no grid of its own.
  const bool ticked = realtime && scheduler;
  for (;;) {
    // Cleared before the list is taken: a request made after this point
    // ends the coming sleep, one made before is taken now.
    wake.clear();
    if (stopping) return;
    List& list = streams.take();
    const double at = clock();
    if (list.empty()) {
      // Back to the pool, where another thread may end this one at once:
      // not while an editor is at work, and not while the owner still
      // names the thread (a removal it gave up on, a stream placed here
      // meanwhile). An editor may wait for this loop's next switch, so the
      // loop waits for the lock only once let_go is set: the editor that
      // set it waits for nothing more.
      bool locked = edit_mutex.try_lock();
      if (!locked && let_go) {
        edit_mutex.lock();
        locked = true;
      }
      if (locked) {
        const bool released = let_go && !streams.switch_requested();
        edit_mutex.unlock();
        if (released) return;
      }
      if (!ticked) deadline = std::max(deadline, cycle_time(deadline, at, period()));
      woken = pause(deadline, 0);
      continue;
    }
    // Woken before the grid point by an edit: the changed list is taken, and
    // its streams send at the grid point with the others. A cycle out of
    // turn would let a stream that is behind send a second burst within
    // one period.
    if (woken && at < deadline) {
      woken = sleep_until(deadline);
      continue;
    }
    // A sleeping thread's streams are paced by its grid, not by when the
    // wake came: the bytes due in a cycle then do not depend on how late the
    // thread woke, neither in this cycle nor in the one a stream started in,
    // whose grid point is that stream's time origin.
    // A wake a little before the grid point (a timer rounds) sends for
    // the time it is and leaves the grid point where it is.
    const double cycle = ticked ? at : cycle_time(deadline, at, period());
    const double due = deadline;
    if (!ticked) deadline = std::max(deadline, cycle);
    const double now = cycle - start;
    done.assign(list.size(), 0);
    bool behind = false;  // a stream had more after every pass
    for (int pass = 0; pass < burst_length; ++pass) {
      behind = false;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (done[i]) continue;
        if (list[i]->send(now))
          behind = true;
        else
          done[i] = 1;
      }
      if (!behind) break;
    }
    // Without a pass (burst/@length 0) the thread only switches lists and
    // waits: no send held anything back. Otherwise outputs get the ring
    // only here: a flush in the middle of a pass must send at once.
    if (burst_length > 0) {
      for (ScheduledStream* stream : list) stream->end_cycle(ring.get());
      if (ring) ring->submit_completions();
      for (ScheduledStream* stream : list) stream->finish_cycle();
    }
    // A stream that is behind sends a burst a period by the wall clock, not
    // by the grid: after a cycle whose bursts went out late (it woke late,
    // or stalled) the next grid point may come soon, and a stream still
    // behind would send two bursts within one period. Cycles on time are
    // never held back, so that a stream near a burst a period keeps its
    // rate.
    double not_before = 0;
    if (behind && !ticked && period() > 0) {
      const double sent = clock();
      if (sent - due > period() / 2) not_before = sent + period();
    }
    woken = pause(deadline, not_before);
  }
}

}  // namespace Halvern::Streamer
