#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/stream_thread.h"
#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/thread_pool.h"
#include "foundation/time/clock.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

class RealtimeScheduler;
class ScheduledStream;

// One scheduling group: a pool of stream threads, the placement of the
// group's streams on them, and the settings its streams size their buffers,
// queues and lag handling by.
// Its streams' read buffers come from its buffer pool ("buffer/@pool" idle
// buffers kept for reuse, default 16). A real-time group asks the scheduler
// for ticks while it has a stream thread running.
// Threads: built on the main thread; add_stream on the threads that start
// streams, several at once; remove_stream on the reaper (or the main thread
// at shut-down). mutex serialises placing and removing and guards
// assignments, handed_out and stopped. Streams added at the same time are
// placed together, so that each stream thread takes them with one switch
// of its loop rather than one cycle each: an adding thread queues its
// stream; one of them at a time (`placing`) takes the whole queue, places
// it under mutex and wakes the others, whose streams it placed. queue_mutex
// guards queue, placing and each queued request's `done`; a request's
// `added` is written by the placing thread before `done`.
// Lock order: mutex, then the pool's (its notifier's, then its own), then
// a stream thread's edit_mutex; mutex, then the scheduler's control mutex;
// queue_mutex is never held with another of these. A thread on its way back
// to the pool needs none of the group's locks, so a placement may wait for
// it under mutex.
class Group {
public:
  // lag/recovery/@max is read from the configuration root; real-time groups
  // wait on the scheduler's ticks. The stream threads pace by `clock`.
  Group(Torvex::XML::Element& element, const Torvex::XML::Configuration& config, RealtimeScheduler* scheduler,
        const Torvex::Time::Clock& clock = Torvex::Time::Clock::system());
  virtual ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Ends the group's stream threads (those still cycling at the top of
  // their next cycle), once; the group hands out no thread afterwards.
  // Called when its streams are gone, before the scheduler stops.
  void stop();

  // Returns once the batch it joins is handed over to the stream threads,
  // which serve its streams from the top of their next cycle; a thread yet
  // to take an earlier batch is waited for (a cycle of a busy thread, a
  // second at most for one stuck in a send).
  bool add_stream(ScheduledStream* stream);
  // False when the stream's thread is stuck in a send and did not let it go
  // in time: it is still served and must not be deleted; a later call tries
  // again.
  bool remove_stream(ScheduledStream* stream);
  // Removes several streams with one switch per stream thread; returns
  // those whose thread did not let go in time (still served, as above).
  std::vector<ScheduledStream*> remove_streams(const std::vector<ScheduledStream*>& gone);
  int get_stream_count();

  const std::string& get_id() const { return id; }
  bool is_realtime() const { return realtime; }
  int get_sleep_time() const { return sleep_time; }
  int get_burst_length() const { return burst_length; }
  int get_streams_per_thread() const { return streams_per_thread; }
  std::int64_t get_buffer_size() const { return buffer_size; }
  int get_buffer_count() const { return buffer_count; }
  int get_rate_queue_size() const { return rate_queue_size; }
  int get_access_point_queue_size() const { return access_point_queue_size; }
  std::int64_t get_lag_warning_min() const { return lag_warning_min; }
  double get_lag_warning_interval() const { return lag_warning_interval; }
  std::int64_t get_lag_recovery_max() const { return lag_recovery_max; }
  // The clock its stream threads pace by.
  const Torvex::Time::Clock& get_clock() const { return clock; }
  // Shared with the buffers taken from it, which may outlive the group.
  const std::shared_ptr<BufferPool>& get_buffer_pool() const { return buffer_pool; }

private:
  struct Request {
    ScheduledStream* stream;
    bool added = false;
    bool done = false;
  };
  // Places a batch of queued streams, each on a thread from the pool while
  // there is one, else on the first of the threads serving fewest.
  void place(const std::vector<Request*>& batch);
  // Under mutex: a thread from the pool, waiting for one on its way back;
  // null when the pool has none.
  StreamThread* take_thread();
  // Under mutex: a handed-out thread starts or ends its cycle loop.
  void thread_started(StreamThread* thread);
  void thread_left(StreamThread* thread);

  std::string id;
  bool realtime = false;
  int sleep_time = 10000;
  int burst_length = 16;
  int streams_per_thread = 0;
  std::int64_t buffer_size = 4194304;
  int buffer_count = 2;
  int rate_queue_size = 1500;
  int access_point_queue_size = 300;
  std::int64_t lag_warning_min = 0;
  double lag_warning_interval = 0.0;
  std::int64_t lag_recovery_max = 0;
  std::shared_ptr<BufferPool> buffer_pool;
  RealtimeScheduler* scheduler;  // not owned
  const Torvex::Time::Clock& clock;

  Torvex::MT::ThreadPool<StreamThread> pool;
  Torvex::MT::Mutex mutex;
  std::map<ScheduledStream*, StreamThread*> assignments;
  // Threads this group handed out, in hand-out order, until a removal they
  // took empties them: then they are on their way back to the pool (whose
  // loop would never answer a switch, and which may end them). One whose
  // removal is held stays here, with the held streams' assignments.
  std::list<StreamThread*> handed_out;
  bool stopped = false;

  Torvex::MT::Mutex queue_mutex;
  std::vector<Request*> queue;  // streams waiting to be placed
  bool placing = false;
  Torvex::MT::CondVar placed;  // with queue_mutex: a batch is placed
};

}  // namespace Halvern::Streamer
