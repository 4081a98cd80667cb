#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/running_streams.h"
#include "core/service_queue.h"
#include "core/start_gate.h"
#include "core/stream.h"
#include "core/stream_result.h"
#include "core/stream_services.h"
#include "foundation/cache/use_timeout_pointer_cache.h"
#include "foundation/init/registry.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/notifier.h"
#include "foundation/mt/owner_thread.h"
#include "foundation/mt/queue.h"

namespace Halvern::Streamer {

class Group;
class ReaperThread;
class StreamHost;

// The table of running streams: starts them, finds them by id for the
// controllers, times them out, stops them through the reaper and reports
// their status.
//
// Threads: `start_stream`, `stop_stream`, the lookups and the destination
// operations from any thread (controllers, message handlers, the main
// thread); `service` and `shutdown` from the main thread (`service` checks
// it in debug builds: the first thread to call it is the main thread);
// `configure_timeouts` from any thread (a reload runs on the signal thread
// or a message worker); `reap` on the reaper thread.
// Locks: the table's read/write lock (re-entrant for its writer) guards the
// entries; every operation on a found stream holds the read lock until it
// is done with it, so a stream is only deleted after it has left the table.
// `index_mutex` guards `stream_count`; `locked_mutex` guards `locked`.
// Lock order: table, then a stream's output mutex, then `locked_mutex`. A
// controller that locks several streams locks them in ascending id, and
// holds the earlier output mutexes while it takes the read lock for the
// next: so no output mutex is taken under the write lock (a stream is
// deleted outside it).
// Notifications: "started" with no lock held, "ended"/"failed" under the
// read lock (from `service`), "stopped" from the reaper with no lock, or
// under the write lock at shut-down.
class StreamManager : private Torvex::Cache::UseTimeoutPointerCache<unsigned long, Stream>,
                      public StreamServices,
                      public RunningStreams {
  using Table = Torvex::Cache::UseTimeoutPointerCache<unsigned long, Stream>;

public:
  // Bytes a service pass reads at most by default: a few milliseconds of
  // copying from the page cache, and three times what a thousand streams of
  // 4 Mbit/s use in a 10 ms pass.
  static constexpr std::uint64_t DEFAULT_READ_BUDGET = 16 << 20;
  // Requests for a pass queued at once; one per stream at most, so more
  // streams than this only make some passes visit every stream.
  static constexpr std::size_t SERVICE_QUEUE_SIZE = 1 << 16;
  // Seconds between passes that visit every stream, whether it asked or
  // not: what a request that never came would have left undone is done by
  // then.
  static constexpr double VISIT_ALL_INTERVAL = 1.0;
  // Seconds shut-down waits for the reaper to finish its queue.
  static constexpr double REAPER_WAIT = 10;

  explicit StreamManager(StreamHost& host);
  ~StreamManager() override;

  bool start_stream(StreamRequest& request, StreamResult& result);
  bool stop_stream(uint64_t id);
  bool keep_alive(uint64_t id);
  // Works the play out and carries it out unless it is refused (see
  // Stream::play): the stream's facts are taken under the table's read
  // lock, the plan, which may open and read files, is made without it.
  PlayAnswer play(uint64_t id, const PlayRequest& request);
  // An unchecked play (see PlayRequest), its answer written back; false for
  // an unknown id.
  bool play_stream(uint64_t id, double& speed, double& start, double& end);
  // Takes the stream's output mutex for a controller that writes on the
  // stream's connection; what the output has handed that connection goes
  // out first (waiting at most its send time-out, else the connection is
  // shut down and the stream fails), so the write follows whole units.
  // A controller that locks several streams locks them in ascending id.
  // Without wait, what the connection does not take at once stays: false,
  // with the mutex released, when some is left (for a thread that must not
  // wait on a client); true otherwise, and for an unknown id.
  bool lock_stream(uint64_t id, bool wait = true);
  // Also releases a lock taken on a stream that has been stopped since.
  void unlock_stream(uint64_t id);
  double get_stream_duration(uint64_t id);
  double get_stream_position(uint64_t id);
  // Stream::has_played_out; false for an unknown id.
  bool has_played_out(uint64_t id);
  // Stream::ran_out; false for an unknown id.
  bool ran_out(uint64_t id);
  bool get_stream_request(uint64_t id, StreamRequest& request);
  bool set_destinations(uint64_t id, const std::vector<Destination>& destinations);
  bool add_destination(uint64_t id, const Destination& destination);
  bool remove_destination(uint64_t id, const Destination& destination);
  bool sacrifice_stream_for(const Torvex::Net::IPAddress& address) override;
  void configure_groups();
  // Makes each configured input and output once and lets it go, so that
  // their settings are read, and mistakes in them reported, at start-up
  // rather than by the first stream that uses them. Main thread.
  void check_modules();

  // One pass over the streams that want it (Stream::want_service): events,
  // notifications and reads; every stream is visited once a second too,
  // and keep-alive time-outs are checked once a second. The reads of a pass
  // stop once they have taken `read_budget` bytes (a read is not cut
  // short), so a pass stays short when many buffers run out together; the
  // next pass serves the streams left out first. A stream with less than
  // half a buffer left to send reads all the same. Once a second, when it
  // served streams, it logs at Detail how many passes it made and how long
  // the longest took: the main thread serves every stream, and a long pass
  // delays all their events and reads.
  void service();
  // Main thread, before the first pass with its new value.
  void set_read_budget(std::uint64_t bytes) { read_budget = bytes; }
  void configure_timeouts();
  void reap();
  // Bounded: a reaper that does not finish in time is cancelled, which
  // frees none of its streams; a stream whose stuck thread still holds it
  // is left undeleted, with a line, until a later shut-down or stop_groups.
  void shutdown();
  // Ends the groups' stream threads, then deletes the streams they held;
  // after shutdown, before the real-time scheduler stops. Main thread.
  void stop_groups();
  // Reaper thread wait at shut-down, in seconds; for tests.
  void set_reaper_wait(double seconds) { reaper_wait = seconds; }
  void get_status(Torvex::XML::Element& parent);
  bool get_stream_status(uint64_t id, Torvex::XML::Element& parent);

  // Whether a start, stop or time-out waits for the table's write lock; for
  // tests that must know a thread is held there before they go on.
  bool writer_waiting();
  // Streams in the table.
  size_t get_stream_count() { return Table::size(); }
  // Streams served by the service passes so far. Main thread.
  std::uint64_t get_served_count() const { return served_count; }
  int get_timeout() const { return Table::get_timeout(); }
  std::vector<Group*> get_groups() const;

  // StreamServices, for the streams.
  std::unique_ptr<Input> open_input(const PlaylistItem& item) override;
  bool lookup(const std::string& asset_id, AssetInfo& info) override;
  // As lookup, without reporting an unknown id.
  bool find_asset(const std::string& asset_id, AssetInfo& info);
  void notify(const StreamNotification& notification) override;
  void want_service(uint64_t stream_id) override;
  const Torvex::XML::Configuration& config() override;
  std::string controller_id(const StreamController* controller) override;

  // Inputs ("file") and outputs ("udp", "tcp") by element name. Filled by
  // the start-up sequence before other threads run, then only read.
  static Torvex::Init::Registry<Input, Torvex::XML::Element&> input_registry;
  static Torvex::Init::Registry<Output, Torvex::XML::Element&> output_registry;

protected:
  bool expire(Stream* stream, time_t idle) override;
  // Idle times count on the host's clock.
  time_t now() const override;

private:
  // Calls fn with the stream under the read lock; false if unknown.
  template <class F>
  bool with_stream(uint64_t id, F fn);
  std::unique_ptr<Output> create_output(const StreamRequest& request, int index, std::string& group_id);
  static void fail(StreamResult& result, StreamRefusal refusal);
  // Reaper thread: stops the streams of reaping.batch and gives their
  // admission back (to reaping.released), or keeps those a stuck thread
  // still holds (to reaping.held).
  void reap_batch();
  // Takes the streams off their stream threads, one wait per group however
  // many of its threads are stuck; returns those still held.
  static std::vector<ScheduledStream*> remove_from_groups(const std::vector<Stream*>& streams);
  // Main thread: deletes the stranded streams whose threads let go.
  void retry_stranded();
  // Queues a stream (null: the end) for the reaper and wakes it.
  void to_reaper(std::unique_ptr<Stream> stream);

  StreamHost& host;
  // Stream starts run a few at a time, a newcomer's before a crowd's.
  StartGate start_gate;
  Torvex::MT::Mutex index_mutex;
  int stream_count = 0;
  // Deleted with the manager, when shut-down has taken every stream off
  // their threads.
  std::vector<std::unique_ptr<Group>> groups;
  std::unique_ptr<ReaperThread> reaper;
  double reaper_wait = REAPER_WAIT;
  Torvex::MT::Queue<std::unique_ptr<Stream>> reaper_queue;  // null: the reaper's end
  Torvex::MT::Notifier reaper_work;                         // something was put on reaper_queue
  std::atomic<bool> writer_left{false};  // a controller let go of a stream's output: the reaper looks again
  Torvex::MT::Mutex locked_mutex;
  std::map<uint64_t, Stream*> locked;  // streams whose output mutex a controller holds
  // The reaper's streams, kept here rather than on its stack, so that a
  // cancellation at shut-down frees none of them (a stuck stream thread may
  // still send them); shut-down takes them over once the reaper has ended.
  struct Reaping {
    std::vector<std::unique_ptr<Stream>> batch;  // to take off their threads; claims held
    std::vector<std::unique_ptr<Stream>> held;   // a stuck thread still holds them; claims held
    // Off their threads, claims given back: deleted once no controller
    // writes for them.
    std::vector<std::unique_ptr<Stream>> released;
  } reaping;
  // Main thread (shutdown): streams a stuck stream thread still held when
  // they were to be deleted, with whether their admission is still to be
  // given back; each shut-down tries them again, and the last, once the
  // groups' threads are gone, deletes them all.
  std::vector<std::pair<std::unique_ptr<Stream>, bool>> stranded;
  // Streams that asked for a service pass; any thread pushes.
  ServiceQueue requests{SERVICE_QUEUE_SIZE};
  // A request was lost (the queue was full): the next pass visits all.
  std::atomic<bool> visit_all{true};
  // Set by shutdown under the table's write lock: from then on no stream
  // enters the table.
  std::atomic<bool> closed{false};
  // Main thread (service).
  Torvex::MT::OwnerThread main_thread;
  std::uint64_t read_budget = DEFAULT_READ_BUDGET;
  // Streams the next pass serves first, without being asked: those the
  // budget left out, then those served already.
  std::vector<unsigned long> carried;
  std::vector<unsigned long> served;  // this pass's; kept for their storage
  std::vector<unsigned long> due;
  double next_visit_all = 0;  // on the host's monotonic clock
  std::uint64_t served_count = 0;
  std::uint64_t pass_number = 0;
  long long tidied = -1;  // the second of the last time-out check
  // Passes that served streams since the last report, and the longest of
  // them in seconds.
  std::uint64_t passes_timed = 0;
  double longest_pass = 0.0;
};

}  // namespace Halvern::Streamer
