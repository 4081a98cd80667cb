#pragma once

#include <atomic>
#include <vector>

#include "foundation/mt/condition.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/pool_thread.h"

namespace Halvern::Streamer {

class RealtimeScheduler;
class ScheduledStream;

// Paces and sends the streams given to it: each cycle up to burst_length
// passes over its streams, then a tick of the real-time scheduler or a sleep.
// Its stream list is double-buffered so that the send loop takes no lock: an
// editor changes the copy the loop does not use, asks the loop to switch,
// waits until it has (at the top of its next cycle, which the request
// starts at once in a sleeping thread), then makes the same change to the
// other copy.
// Threads: run on the stream thread itself; add_stream, remove_stream and
// get_stream_count on editors, which edit_mutex serialises (held for a whole
// edit, never by the loop). active_list is written only by the loop while it
// runs; the loop reads its list without a lock. Lock order: edit_mutex, then
// the own mutex of switched or wake (never both at once).
class StreamThread : public Torvex::MT::PoolThread {
 public:
  explicit StreamThread(Torvex::MT::IPoolReplacer& replacer) : PoolThread(replacer) {}
  ~StreamThread() override { cancel(); }

  // Settings copied from the group each time it hands the thread out.
  void configure(bool realtime, int sleep_time, int burst_length, RealtimeScheduler* scheduler);
  // Starts the cycle loop on the pool thread; called by the group that took
  // the thread from the pool. Edits made before it apply at once.
  void start_cycles();

  // Both wait for the loop to take the changed list, at most about a
  // second. False from remove_stream when the loop did not take it in time
  // (stuck in a send): the stream is still served until it does, so it must
  // not be deleted yet. False from add_stream only when an earlier switch is
  // still pending: then the stream was not added.
  bool add_stream(ScheduledStream* stream);
  bool remove_stream(ScheduledStream* stream);
  int get_stream_count();

  void run() override;

 private:
  struct Entry {
    ScheduledStream* stream;
    bool done;
  };
  enum Edit { ADD, REMOVE };

  bool edit(Edit what, ScheduledStream* stream);
  bool wait_for_switch();
  static void apply(std::vector<Entry>& list, Edit what, ScheduledStream* stream);
  double clock() const;
  void pause();

  std::vector<Entry> lists[2];
  std::atomic<int> active_list{0};
  std::atomic<int> requested_list{0};
  Torvex::MT::Condition switched;
  // Set by an editor after its request, cleared by the loop at the top of
  // each cycle; a non-real-time loop sleeps on it so that a request ends the
  // sleep. Taken once per cycle, never per packet.
  Torvex::MT::Condition wake;
  Torvex::MT::Mutex edit_mutex;  // serialises editors; guards the idle copy
  // Under edit_mutex: an editor gave up before the loop took its copy, so
  // the copies differ by that edit.
  bool behind = false;
  // True from start_cycles until run returns: only then will a switch request
  // be answered.
  std::atomic<bool> cycling{false};

  bool realtime = false;
  int sleep_time = 10000;  // microseconds
  int burst_length = 16;
  RealtimeScheduler* scheduler = nullptr;  // not owned
};

}  // namespace Halvern::Streamer
