#include "core/stream_thread.h"

#include <algorithm>

#include "core/realtime_scheduler.h"
#include "core/scheduled_stream.h"
#include "foundation/mt/sleep.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

namespace {

// How often an editor waiting for a switch looks whether the loop still runs.
constexpr unsigned long SWITCH_POLL_US = 500;

}  // namespace

void StreamThread::configure(bool rt, int sleep_us, int burst, RealtimeScheduler* s) {
  realtime = rt;
  sleep_time = sleep_us;
  burst_length = burst;
  scheduler = s;
}

void StreamThread::start_cycles() {
  cycling = true;
  kick();
}

void StreamThread::apply(std::vector<Entry>& list, Edit what, ScheduledStream* stream) {
  if (what == ADD) {
    list.push_back({stream, false});
  } else {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [stream](const Entry& e) { return e.stream == stream; }),
               list.end());
  }
}

void StreamThread::add_stream(ScheduledStream* stream) { edit(ADD, stream); }

void StreamThread::remove_stream(ScheduledStream* stream) { edit(REMOVE, stream); }

void StreamThread::edit(Edit what, ScheduledStream* stream) {
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  const int idle = 1 - active_list.load();
  apply(lists[idle], what, stream);
  switched.clear();
  requested_list = idle;
  // A loop that has ended (list emptied, or the thread cancelled at pool
  // shut-down) will never answer: then nobody reads the lists and the editor
  // switches them itself rather than waiting for ever.
  while (!switched.is_set()) {
    if (!cycling || !is_active()) {
      active_list = idle;
      break;
    }
    Torvex::MT::sleep_us(SWITCH_POLL_US);
  }
  apply(lists[1 - idle], what, stream);
}

int StreamThread::get_stream_count() {
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  return static_cast<int>(lists[active_list.load()].size());
}

double StreamThread::clock() const {
  double t = Torvex::Time::Duration::clock();
  return t != 0.0 ? t : Torvex::Time::Stamp::now().seconds();
}

void StreamThread::pause() {
  if (realtime && scheduler)
    scheduler->wait();
  else
    Torvex::MT::sleep_us(static_cast<unsigned long>(std::max(sleep_time, 0)));
}

void StreamThread::run() {
  const double start = clock();
  for (;;) {
    int active = active_list.load(std::memory_order_relaxed);
    const int requested = requested_list.load(std::memory_order_acquire);
    if (requested != active) {
      active = requested;
      active_list.store(active, std::memory_order_release);
      bool empty = lists[active].empty();
      if (empty) cycling = false;
      switched.signal();
      if (empty) return;  // back to the pool
    }
    std::vector<Entry>& list = lists[active];
    const double now = clock() - start;
    for (auto& entry : list) entry.done = false;
    for (int pass = 0; pass < burst_length; ++pass) {
      bool more = false;
      for (auto& entry : list) {
        if (entry.done) continue;
        if (entry.stream->send(now))
          more = true;
        else
          entry.done = true;
      }
      if (!more) break;
    }
    pause();
  }
}

}  // namespace Halvern::Streamer
