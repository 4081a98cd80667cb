#include "core/stream_thread.h"

#include <algorithm>
#include <chrono>

#include "core/realtime_scheduler.h"
#include "core/scheduled_stream.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

namespace {

// How often an editor waiting for a switch looks whether the loop still runs.
constexpr unsigned long SWITCH_POLL_US = 500;
constexpr auto EDIT_WAIT = std::chrono::seconds(1);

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

bool StreamThread::add_stream(ScheduledStream* stream) { return edit(ADD, stream); }

bool StreamThread::remove_stream(ScheduledStream* stream) { return edit(REMOVE, stream); }

bool StreamThread::wait_for_switch() {
  // A loop stuck in a send (a slow connection) may never come back: the
  // editor gives up after a while rather than hang its own thread.
  const auto deadline = std::chrono::steady_clock::now() + EDIT_WAIT;
  while (!switched.wait_for(true, SWITCH_POLL_US)) {
    // A loop that has ended (list emptied, or the thread cancelled at pool
    // shut-down) will never answer: then nobody reads the lists and the
    // editor switches them itself.
    if (!cycling || !is_active()) {
      active_list = requested_list.load();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

bool StreamThread::edit(Edit what, ScheduledStream* stream) {
  Torvex::MT::Mutex::Lock guard(edit_mutex);
  if (behind) {
    // An earlier editor gave up waiting: its copy may be taken at any moment,
    // so it is not touched until the loop has taken it; the other copy lacks
    // that edit and is then made whole from it.
    if (!wait_for_switch()) return false;
    const int active = active_list.load();
    // Only the stream pointers: the loop writes the done flags as it runs.
    std::vector<Entry>& behind_copy = lists[1 - active];
    behind_copy.clear();
    for (const Entry& entry : lists[active]) behind_copy.push_back({entry.stream, false});
    behind = false;
  }
  const int idle = 1 - active_list.load();
  apply(lists[idle], what, stream);
  switched.clear();
  requested_list = idle;
  // A sleeping loop would take the copy only after its sleep; the editor
  // (and, through the group mutex, every editor queued behind it) need not
  // wait that long.
  wake.signal();
  if (!wait_for_switch()) {
    // An added stream is served once the loop takes the copy; a removed one
    // is still served until then.
    behind = true;
    return what == ADD;
  }
  apply(lists[1 - idle], what, stream);
  return true;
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
    wake.wait_for(true, static_cast<unsigned long>(std::max(sleep_time, 0)));
}

void StreamThread::run() {
  const double start = clock();
  for (;;) {
    // Cleared before requested_list is read: a request made after this
    // point ends the coming sleep, one made before is taken now.
    wake.clear();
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
