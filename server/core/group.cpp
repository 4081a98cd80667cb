#include "core/group.h"

#include <algorithm>
#include <chrono>

#include "core/read_buffer.h"
#include "core/realtime_scheduler.h"
#include "foundation/log/stream.h"
#include "foundation/mt/cancel_guard.h"

namespace Halvern::Streamer {

namespace {

// Seconds a placement waits for a thread on its way back to the pool: it
// only has to be run, so this bounds a machine that runs nothing at all.
constexpr double RETURN_WAIT = 10;

unsigned pool_setting(Torvex::XML::Element& element, const char* attr) {
  return static_cast<unsigned>(std::max(element.get_child("threads").get_attr_int(attr, 0), 0));
}

}  // namespace

Group::Group(Torvex::XML::Element& element, const Torvex::XML::Configuration& config, RealtimeScheduler* rt_scheduler,
             const Torvex::Time::Clock& time_source)
    : scheduler(rt_scheduler),
      clock(time_source),
      pool(pool_setting(element, "min"), pool_setting(element, "max"),
           element.get_child("threads").get_attr_bool("realtime", false)) {
  Torvex::XML::PathAccessor settings(element);
  id = element.get_attr("id", "");
  // "threads/@realtime" is read twice on purpose: as an attribute it gives
  // pool threads real-time priority (a leading 1 counts), as a path it makes
  // the group wait for ticks (a leading 1 does not).
  realtime = settings.get_value_bool("threads/@realtime", false);
  sleep_time = settings.get_value_int("sleep/@time", 10000);
  burst_length = settings.get_value_int("burst/@length", 16);
  streams_per_thread = settings.get_value_int("threads/@streams", 0);
  buffer_size = static_cast<std::int64_t>(settings.get_value_int64("buffer/@size", 4194304));
  buffer_count = settings.get_value_int("buffer/@count", 2);
  rate_queue_size = settings.get_value_int("queues/rate/@size", 1500);
  access_point_queue_size = settings.get_value_int("queues/access-point/@size", 300);
  lag_warning_min = static_cast<std::int64_t>(settings.get_value_int64("lag/warning/@min", 0));
  lag_warning_interval = settings.get_value_real("lag/warning/@interval", 0.0);
  lag_recovery_max = static_cast<std::int64_t>(config.get_value_int64("lag/recovery/@max", 0));
  const int pool_cap = std::max(settings.get_value_int("buffer/@pool", 16), 0);
  buffer_pool = std::make_shared<BufferPool>(
      ReadBuffer::capacity_for(static_cast<std::uint64_t>(std::max<std::int64_t>(512, buffer_size))),
      static_cast<std::size_t>(pool_cap));

  Torvex::Log::Detail log;
  log << "Creating " << (realtime ? "realtime" : "non-realtime") << " scheduling group " << id << std::endl;
  log << "- " << buffer_count << " buffers of " << buffer_size << " each" << std::endl;
  if (int max = settings.get_value_int("threads/@max", 0)) log << "- up to " << max << " threads" << std::endl;
  if (streams_per_thread) log << "- " << streams_per_thread << " streams per thread" << std::endl;
  if (lag_warning_min) log << "- lag warning at " << lag_warning_min << " bytes" << std::endl;
  if (lag_warning_interval != 0)
    log << "- minimum lag warning interval " << lag_warning_interval << " sec" << std::endl;
  if (lag_recovery_max) log << "- bail out on lag recovery at " << lag_recovery_max << " bytes" << std::endl;
}

Group::~Group() { stop(); }

void Group::stop() {
  Torvex::MT::Mutex::Lock guard(mutex);
  stopped = true;
  pool.shutdown();
  // The threads are gone: nothing serves these streams any more.
  assignments.clear();
  while (!handed_out.empty()) thread_left(handed_out.front());
}

void Group::thread_started(StreamThread* thread) {
  handed_out.push_back(thread);
  if (realtime && scheduler) scheduler->acquire();
}

void Group::thread_left(StreamThread* thread) {
  handed_out.remove(thread);
  if (realtime && scheduler) scheduler->release();
}

bool Group::add_stream(ScheduledStream* stream) {
  // Finished whole: the queue points at this frame's request, and the
  // others wait for a placing thread to clear `placing`.
  Torvex::MT::CancelGuard whole;
  Request request{stream};
  std::vector<Request*> batch;
  {
    Torvex::MT::Mutex::Lock guard(queue_mutex);
    queue.push_back(&request);
    // The thread placing streams now takes this one with its next batch.
    while (placing && !request.done) placed.wait(queue_mutex);
    if (request.done) return request.added;
    placing = true;
    batch.swap(queue);
  }
  place(batch);
  {
    Torvex::MT::Mutex::Lock guard(queue_mutex);
    for (Request* r : batch) r->done = true;
    // Whoever still waits places the next batch.
    placing = false;
    placed.broadcast();
  }
  return request.added;
}

void Group::place(const std::vector<Request*>& batch) {
  Torvex::MT::Mutex::Lock guard(mutex);
  if (stopped) {
    Torvex::Log::Error log;
    log << "Group " << id << " has stopped" << std::endl;
    return;
  }
  // What each thread serves, with the streams of this batch it is given;
  // counted here, since a thread may not have taken the last batch yet.
  std::map<StreamThread*, int> load;
  for (StreamThread* thread : handed_out) load[thread] = 0;
  for (const auto& [stream, thread] : assignments) ++load[thread];
  std::map<StreamThread*, std::vector<Request*>> given;
  std::vector<StreamThread*> fresh;
  for (Request* request : batch) {
    StreamThread* target = take_thread();
    if (target) {
      target->configure(realtime, sleep_time, burst_length, scheduler, clock);
      thread_started(target);
      fresh.push_back(target);
      load[target] = 0;
    } else {
      // The first of the threads serving fewest.
      for (StreamThread* thread : handed_out)
        if (!target || load[thread] < load[target]) target = thread;
      if (!target || (streams_per_thread != 0 && load[target] >= streams_per_thread)) {
        Torvex::Log::Error log;
        log << "Group " << id << " has no spare thread capacity" << std::endl;
        continue;
      }
    }
    ++load[target];
    given[target].push_back(request);
  }
  for (auto& [thread, requests] : given) {
    std::vector<ScheduledStream*> streams;
    for (const Request* request : requests) streams.push_back(request->stream);
    // A thread taken from the pool reads no list yet, so its streams go in
    // before the kick and need not wait a cycle (or a tick) to start. A
    // running thread takes them at the top of its next cycle: the next
    // batch waits for that, not this one.
    if (!thread->add_streams(streams, false)) {
      Torvex::Log::Error log;
      log << "Group " << id << " stream thread is not taking new streams" << std::endl;
      continue;
    }
    for (Request* request : requests) {
      assignments[request->stream] = thread;
      request->added = true;
    }
  }
  for (StreamThread* thread : fresh) thread->start_cycles();
}

StreamThread* Group::take_thread() {
  // A thread let go a moment ago is on its way back to the pool (its loop
  // leaves once its editor is done with it), or one the pool trims is still
  // ending: the stream waits for it rather than be refused or crowd a busy
  // thread, as it would not a moment later. Without one, a thread is taken
  // only if the pool has one at once.
  const auto none_on_its_way = [this] { return pool.out_count() <= handed_out.size(); };
  const Torvex::Time::Clock& wall = Torvex::Time::Clock::system();
  return pool.remove_until(wall, wall.monotonic() + RETURN_WAIT, none_on_its_way);
}

bool Group::remove_stream(ScheduledStream* stream) { return remove_streams({stream}).empty(); }

std::vector<ScheduledStream*> Group::remove_streams(const std::vector<ScheduledStream*>& gone) {
  Torvex::MT::Mutex::Lock guard(mutex);
  std::map<StreamThread*, std::vector<ScheduledStream*>> by_thread;
  for (ScheduledStream* stream : gone)
    if (auto found = assignments.find(stream); found != assignments.end()) by_thread[found->second].push_back(stream);
  // Every thread is handed its removal before any is waited for, so that
  // threads stuck in a send cost one wait together, not one each.
  const auto deadline = std::chrono::steady_clock::now() + StreamThread::PATIENCE;
  std::map<StreamThread*, bool> offered;
  for (auto& [thread, streams] : by_thread) offered[thread] = thread->offer_removal(streams);
  std::vector<ScheduledStream*> held;
  for (auto& [thread, streams] : by_thread) {
    const StreamThread::Removal removal = thread->finish_removal(streams, offered[thread], deadline);
    if (removal == StreamThread::Removal::HELD) {
      // The thread stays named here, and out of its pool, until a later
      // removal of these streams is taken.
      held.insert(held.end(), streams.begin(), streams.end());
      continue;
    }
    for (ScheduledStream* stream : streams) assignments.erase(stream);
    if (removal == StreamThread::Removal::EMPTIED) {
      // On its way back to the pool, which may end it at any time; the
      // removals it was late for went with this one.
      std::erase_if(assignments, [owner = thread](const auto& assignment) { return assignment.second == owner; });
      thread_left(thread);
    }
  }
  return held;
}

int Group::get_stream_count() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return static_cast<int>(assignments.size());
}

}  // namespace Halvern::Streamer
