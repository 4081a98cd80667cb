#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/destination.h"
#include "core/pacing_schedule.h"
#include "core/play_plan.h"
#include "core/playlist.h"
#include "core/read_buffer.h"
#include "core/read_records.h"
#include "core/ring_queue.h"
#include "core/scheduled_stream.h"
#include "core/stream_event.h"
#include "core/stream_notification.h"
#include "core/stream_request.h"
#include "foundation/misc/segment_buffer.h"
#include "foundation/mt/hand_over.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/notifier.h"
#include "foundation/mt/owner_thread.h"
#include "foundation/mt/queue.h"
#include "foundation/time/stamp.h"
#include "net/net/end_point.h"

namespace Torvex::Log {
struct StreamSet;
}
namespace Torvex::XML {
class Element;
}

namespace Halvern::Streamer {

class Group;
class Input;
class Output;
class StreamServices;

// One running stream: a variant playlist turned into a paced packet stream
// sent through one output to a list of destinations.
//
// Threads:
// - `play` and the destination operations: any thread (controllers). `play`
//   works a play out from facts the main thread publishes under
//   `facts_mutex` (the playlist, which of its files build trick frames) and
//   the stream's atomics, probing inputs of its own, then only posts
//   events; carrying plays out is serialised by `play_mutex`, and a plan
//   made while another play was carried out is made again. The two locks
//   are never held together.
// - `start`: the thread that starts the stream, before any other thread
//   knows it; it also fills the read buffers, so that the stream's clock
//   starts with data in hand. `service` and everything it calls
//   (events, reading, playlist navigation, `get_free_buffer`,
//   `reclaim_spent`, `clear_buffers`): the main thread, which makes a pass
//   when the stream asks for one (`want_service`). `send`, `end_cycle` and
//   `finish_cycle`: the stream thread of the group (checked in debug
//   builds). `stop` and the destructor: the reaper, or the main thread at
//   shut-down.
//
// Sharing between the main thread and the stream thread, without a lock on
// the send path:
// - `state`, `speed`, `end_npt`, `trick_npt` and `current_npt` are atomics;
//   every state change is a compare-and-exchange from the state it expects,
//   so a failure set by one thread is never overwritten by the other.
// - Read data reaches the send path through `slots`: the main thread fills
//   a ReadBuffer with the input, then publishes its new segments into the
//   slot's piece table (release on `count`); the stream thread reads the
//   pieces (acquire) and records what it sent in `consumed`. The stream
//   thread never touches a ReadBuffer's own segment list.
//   Where the data jumps (a loop, the next item, a seek) and the output has
//   filters, the new stretch's buffers are published only once the input's
//   look-ahead has answered and its Splice is queued, so that no byte of
//   the stretch can be sent before it; the look-ahead answers within the
//   visit that began it, so nothing is held back from one pass to the next.
// - A buffer sent whole goes back without a hold, so that a refill never
//   waits for a stream thread's cycle: once its output holds nothing back,
//   the stream thread marks the sealed, sent slot `spent` (release), moves
//   `current_buffer` past it and leaves it alone; the main thread empties
//   it and clears `spent` (release) before reading into it again.
// - Everything else of the data path (emptying buffers not spent, cutting
//   them, the queues' read side, the pacing fields) is changed by the main
//   thread only inside a SendHold: it raises `send_hold` and waits (on
//   `send_left`) until the stream thread is out of `send`, which returns at
//   once while the hold is up. An output that holds units back
//   (Output::holds_data) still points into the buffers: `send_busy` then
//   stays raised until the stream thread flushes it, in `end_cycle` or in
//   a `send` that meets the hold; an output that queued them on the
//   thread's SendRing in `end_cycle` holds them until the ring's results
//   are in, and `send_busy` stays raised until `finish_cycle`. A flush
//   never leaves units pointing into the buffers: what it cannot send now
//   (a controller holds the output mutex) the output copies.
//   Control events run whole inside a hold (a seek may open and seek an
//   input meanwhile, but it has emptied the buffers first); plain reads
//   never do.
// - Destination lists: a HandOver; editors change them under
//   `destinations_mutex`, the stream thread takes the change on its next
//   `send` (the wait for it is bounded).
class Stream : public ScheduledStream {
public:
  enum class State { STARTING, PLAYING, RUNOUT, HELD, FINISHING, FINISHED, NOTIFIED, FAILED, STOPPED };
  using enum State;

  // Group and output are never null.
  Stream(StreamServices& services, int index, uint64_t id, const StreamRequest& request, const Playlist& playlist,
         Group* group, std::unique_ptr<Output> sender);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // A stream faster than its group can send is named once, at its start.
  bool start();
  // Works the play out (make_plan, probing the items' inputs through the
  // services) and carries it out unless it is refused: see commit.
  PlayAnswer play(const PlayRequest& asked);
  // An unchecked play: the speed taken, and the start and end meant,
  // written back.
  void play(double& speed, double& start, double& end);
  // What a plan is made from. Any thread.
  PlayFacts play_facts();
  // Carries a plan out, atomically with respect to other plays: posts its
  // events, unless it refuses the play, which leaves the stream as it was.
  // None when another play was carried out since its facts were taken: it
  // is to be made again. Any thread; only posts events.
  std::optional<PlayAnswer> commit(const PlayPlan& plan);
  struct Serviced {
    uint64_t read = 0;   // bytes
    bool again = false;  // it wants the next pass too (more to read, an end to report)
  };
  // Without may_read, it reads only when it has less than half a buffer of
  // data left to send.
  Serviced service(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log, bool may_read = true);
  // Asks for a service pass through StreamServices::want_service, unless
  // one is asked for already: called by whatever gives the main thread
  // something to do for the stream (posted events, a spent buffer, an end
  // or a failure reached on the stream thread). Any thread; no lock.
  void want_service();
  // Main thread: takes the request (a pass is being made); true if there
  // was one.
  bool take_service_request() { return service_wanted.exchange(false, std::memory_order_acq_rel); }
  // Main thread: asks again whatever was asked before, for a request that
  // may have been dropped (the stream was not yet in the table).
  void renew_service_request();
  // Main thread: marks a pass as asked for, for a stream it will serve
  // again on its own; false when one was asked for already (and queued).
  bool claim_service_request() { return !service_wanted.exchange(true, std::memory_order_acq_rel); }
  // Main thread: false when the stream was visited in this pass already
  // (pass numbers count up from 1).
  bool first_visit(std::uint64_t pass) { return std::exchange(visited_pass, pass) != pass; }
  // Both false while the stream thread, stuck in a send, still holds the
  // stream: it must not be deleted then, and a later call tries again.
  bool stop();
  // As stop, for a stream whose removal from its group the caller has tried
  // already, with others', so that stuck threads cost one wait together:
  // `removed` is whether the group let it go.
  bool stop_removed(bool removed);
  // For a start that fails after the stream was built: leaves the group and
  // marks the stream stopped without a notification, since no controller
  // was told that it started.
  bool withdraw();

  State get_state() const { return state.load(); }
  std::string get_state_name() const { return state_name(get_state()); }
  static std::string state_name(State which);
  // Any thread: the stream has sent all it had up to its end (its end unit
  // at most is still on its way) and sends nothing more until it is played
  // again, or it failed.
  bool has_played_out() const;
  // Any thread: the end the stream last reached was the end of its data
  // (its playlist's, or an item's own end), not an end it was given.
  bool ran_out() const;
  double get_position() const;
  double get_duration() const;
  double get_speed() const { return speed.load(); }
  Torvex::Net::EndPoint get_source_address() const;
  std::ostream& print_name(std::ostream& s) const;

  int get_index() const { return index; }
  uint64_t get_id() const { return id; }
  Group* get_group() const { return group; }
  const StreamRequest& get_request() const { return request; }
  // Main thread, or once the stream has left its stream thread.
  const Playlist& get_playlist() const { return playlist; }
  int pending_events() { return events.count(); }

  // Data path (stream thread).
  bool send(double now) override;
  void end_cycle(Torvex::Net::SendRing* ring) override;
  void finish_cycle() override;

  // Data path (main thread).
  ReadBuffer* get_free_buffer();
  // Ring index of the buffer get_free_buffer gives, or -1.
  int free_buffer_index();
  // Empties the spent buffers; the bytes published and not yet sent.
  uint64_t reclaim_spent();
  void clear_buffers();

  // Destinations (any thread).
  void set_destinations(const std::vector<Destination>& list, bool initial = false);
  void add_destination(const Destination& destination);
  void remove_destination(const Destination& destination);
  std::vector<Destination> get_destinations();
  bool has_destination(const Torvex::Net::IPAddress& address);

  // Held by outputs that write to connections a controller also writes to,
  // and by such a controller while it writes there (through
  // StreamManager::lock_stream). Lock order: a controller that takes several
  // takes them in ascending stream id. A stream thread may hold several (an
  // output keeps its mutex from the ring's queue to its results, see
  // TCPOutput), so it never waits for one: it only tries it, and leaves
  // what is due for a later cycle. The destructor waits for it.
  Torvex::MT::Mutex& get_output_mutex() { return output_mutex; }
  // Any thread: a controller holds the output mutex now (it may be waiting
  // for its client to take a reply).
  bool writer_busy();
  // With the output mutex held, before a controller writes on a
  // destination's connection: see Output::clear_for_writer.
  bool clear_output_for_writer(bool wait = true);

  void get_status(Torvex::XML::Element& parent);

private:
  class SendHold;
  struct Piece {
    unsigned char* data;
    uint64_t length;
    uint64_t end;  // running total of the slot's piece lengths up to this one
  };
  // The send path's view of one read buffer.
  struct Slot {
    std::unique_ptr<Piece[]> pieces;
    std::atomic<uint32_t> count{0};     // main: pieces published
    std::atomic<bool> sealed{false};    // main: no more pieces will come
    std::atomic<uint64_t> consumed{0};  // stream thread: bytes sent
    std::atomic<double> npt{0.0};       // the buffer's base NPT
    // Stream thread: sent whole and behind the current buffer; the main
    // thread empties it and clears this.
    std::atomic<bool> spent{false};
    uint32_t cursor = 0;         // stream thread: first piece not wholly sent
    uint32_t segments_seen = 0;  // main: the buffer's segments published or skipped
    uint64_t input = 0;          // main: the input it was read from (`inputs_opened`)
    uint64_t start = 0;          // main: the stream position of its first byte
    uint64_t published() const;
  };

  bool change_state(State from, State to) { return state.compare_exchange_strong(from, to); }
  // Main thread: any state but stopped becomes failed.
  void fail();
  // Stream thread: a sending state becomes failed.
  void fail_sending();
  // Stream thread: what the output held back goes out; failing that fails
  // the stream.
  void flush_output();
  void notify(StreamNotification::Type type);
  void post(StreamEvent::Type type, double value);

  void handle_event(const StreamEvent& event, Torvex::Time::Stamp now, Torvex::Log::StreamSet& log);
  void align(Torvex::Log::StreamSet& log);
  void change_speed(double new_speed, Torvex::Time::Stamp now, Torvex::Log::StreamSet& log);
  // Playlist NPT where play stops for an end (negative: none): the earlier
  // of the end and the stop of the playlist's data; negative when neither.
  double stop_at(double end) const;
  // Reads into the free buffers, moving on from item to item within one
  // visit; the bytes read.
  uint64_t read_items(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log);
  // One read, or the move to the next item at an item's end; bytes read.
  uint64_t read_input(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log);
  // One read of the input into the first free buffer, published to the
  // send path unless the look-ahead holds it back; the bytes read.
  uint64_t read_into_free_buffer(Torvex::Time::Stamp now);
  // Asks the input whether its look-ahead has answered (with `answer_now`
  // it must); once it has, queues the stretch's Splice and publishes the
  // buffers held back, in the order of their data.
  void settle_lookahead(bool answer_now);
  void write_lag_messages(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log);
  // A Warning line when the stream's rate is above what its group sends.
  void warn_if_beyond_ceiling(std::ostream& log);

  // Playlist navigation (main thread; `start` before the stream runs).
  void seek(double npt);
  bool seek_playlist(double p);
  bool switch_asset();
  // Inside a SendHold: it also cuts the data read past the new end.
  void set_end(double npt);
  // Marks the items' early ends for `applied_end` in the pass being played.
  void mark_end();
  // Drops the buffered data of the current input that lies beyond its early
  // end (`end` is that end's in-file NPT) and has the input read on from there.
  void drop_beyond_end(double end);
  // Back to playing from a reached end (finishing, finished or notified).
  bool restart_after_end();
  void update_live_length();
  bool handle_end_of_asset();
  void stop_reading(std::ostream& finish_log, const char* finish, std::ostream& hold_log, const char* hold);
  bool refresh_playlist();
  PlaylistItem* current() { return current_item < playlist.items.size() ? &playlist.items[current_item] : nullptr; }
  void set_pacing_position(uint64_t base, double npt);
  // Main thread: republishes what other threads read of the playlist.
  void playlist_changed();

  // Data path helpers; the main-thread ones run inside a SendHold.
  void empty_buffer(int i);
  // Drops what buffer i holds from stream position `cut` on and seals it
  // when it lost data; the unsent bytes it held before and after.
  struct Kept {
    uint64_t before;
    uint64_t after;
  };
  Kept cut_buffer(int i, uint64_t cut);
  // The buffered data now ends at stream position `end`: what was queued
  // for the data beyond it (rate entries, access points, splices) goes, and
  // what is read next lies there.
  void forget_beyond(uint64_t end);
  void publish(int i);
  void reset_pacing();
  // Takes up the rate entries the data has reached, and the next access
  // point; the NPT of the last entry taken up, or -1.
  double update_rate(double now);
  void consume(uint64_t n);
  // Stream thread, with nothing held back: hands the sealed buffers it has
  // sent whole to the main thread and moves the current buffer past them.
  void release_spent();
  // The splice the unit from stream position `at` holds, told to the output.
  const Splice* offer_splice(uint64_t at);
  // Bytes published and not yet sent, over the buffers not spent.
  uint64_t unsent() const;
  // Stream thread: no buffer can take more data until something is sent.
  bool all_sealed() const;
  void build_send_buffer();
  // Stream thread: the send path holds nothing of the buffers any more.
  void leave_send();
  // Stream thread, after each send that was due: `stuck` when it had data
  // and its output took none, for no fault of a receiver. A stream stuck
  // for long is named once by the main thread, until it moves again.
  void watch_progress(double now, bool stuck, uint64_t available);

  void change_destinations(const char* what, const Destination* d,
                           const std::function<void(std::vector<Destination>&)>& edit);

  StreamServices& services;
  std::string controller;  // its id
  const int index;
  const uint64_t id;
  StreamRequest request;
  Playlist playlist;
  // The playlist's live flag and duration, for readers on other threads.
  std::atomic<bool> live{false};
  std::atomic<double> duration{0.0};
  // Playlist NPT where its data stop it: -1 for a looping or live one.
  std::atomic<double> play_stop{-1.0};
  // What plays on other threads plan from, published by the main thread
  // under `facts_mutex`: the playlist, its shift, and for each file opened
  // whether its input builds trick-play frames.
  Torvex::MT::Mutex facts_mutex;
  std::shared_ptr<const Playlist> plan_playlist;
  double plan_shift = 0.0;
  std::map<std::string, bool> frames_by_path;
  // Playlist NPT of a seek posted and not yet made; -1 none.
  std::atomic<double> pending_seek{-1.0};
  Group* const group;
  std::atomic<State> state{STARTING};
  size_t current_item;  // playlist.items.size() = none
  std::unique_ptr<Input> input;
  uint64_t inputs_opened = 0;  // tells the buffers' data of one input from another's
  uint64_t item_offset = 0;
  double npt_shift = 0.0;
  double item_npt = 0.0;
  // Playlist NPT at which the pass of a looping playlist being played
  // began; 0 in the first pass and without loop.
  double pass_npt = 0.0;
  // Playlist NPT of the end applied (request end, set-end events), before
  // `npt_shift`; negative: none.
  double applied_end = -1.0;
  uint64_t read_position = 0;
  Torvex::Time::Stamp live_wait_start;
  std::atomic<double> end_npt{-1.0};
  std::atomic<double> speed{0.0};
  double requested_speed = 0.0;  // under play_mutex
  std::uint64_t plays = 0;       // carried out; under play_mutex
  // Playlist NPT of the trick frame being sent, or of the place sought
  // until the first one from there goes out.
  std::atomic<double> trick_npt{0.0};
  // When the stream entered trick play: the input times a frame from it
  // when nothing is queued ahead of that frame.
  Torvex::Time::Stamp trick_start;
  Torvex::MT::Queue<StreamEvent> events;
  Torvex::MT::Mutex play_mutex;  // serialises `commit`

  // Data path.
  std::unique_ptr<RingQueue<AccessPoint>> access_points;
  AccessPoint next_access_point{};
  // Where the data jumps, read ahead for the output's filters (the main
  // thread pushes at the first read from a new place, the stream thread
  // pops once a unit has carried it).
  std::unique_ptr<RingQueue<Splice>> splices;
  bool splice_due = false;  // main thread: the next read is from a new place
  // Main thread: the stream moved (a seek, a loop) since the last splice
  // queued, rather than only going on to the next item.
  bool data_moved = false;
  // Main thread, within one visit: a stretch's look-ahead is under way,
  // from stream position `scan_position`; `held` lists the ring indexes of
  // the buffers read since, which the send path does not see yet (room for
  // every buffer, so that holding one allocates nothing).
  bool scanning = false;
  uint64_t scan_position = 0;
  std::vector<int> held;
  std::vector<std::unique_ptr<ReadBuffer>> buffers;
  std::vector<Slot> slots;
  uint32_t max_pieces;
  std::atomic<int> current_buffer{0};
  std::unique_ptr<Output> output;
  uint32_t packet_size;

  Torvex::MT::Mutex destinations_mutex;  // serialises destination editors
  // Read by `send` without a lock; attached while a stream thread calls it.
  Torvex::MT::HandOver<std::vector<Destination>> destinations;

  Torvex::MT::Mutex output_mutex;
  Torvex::Misc::SegmentBuffer send_buffer{4};
  bool empty_packet = true;
  // Set by the stream thread once a finishing stream has nothing left to
  // send, which sends the finishing's end unit; cleared by the main thread
  // as it starts finishing.
  std::atomic<bool> played_out{false};
  // Main thread: see ran_out.
  std::atomic<bool> data_ended{false};
  // Main thread: the early end set last lies inside the input's data.
  std::atomic<bool> end_in_data{true};

  Torvex::MT::OwnerThread stream_thread;  // the first to send
  std::atomic<bool> send_hold{false};
  std::atomic<bool> send_busy{false};
  // Set while a service pass is asked for and not yet made.
  std::atomic<bool> service_wanted{false};
  std::uint64_t visited_pass = 0;  // main thread
  // A hold waits for the stream thread to leave its send; `send_left` wakes
  // it, notified only while one waits.
  std::atomic<bool> hold_waiting{false};
  Torvex::MT::Notifier send_left;

  // Pacing: the stream thread's, or the main thread's inside a SendHold.
  PacingSchedule schedule;
  std::optional<double> first_send_time;
  double reset_npt = 0.0;
  std::atomic<double> current_npt{0.0};

  // Stuck: the stream thread's, but for `stuck_bytes`, which it sets to
  // what it held once it has been stuck for long, and the main thread
  // reports and clears.
  std::optional<double> stuck_since;
  bool stuck_reported = false;
  std::atomic<uint64_t> stuck_bytes{0};

  // Lag: the stream thread raises, the main thread reports and clears.
  std::atomic<uint64_t> max_lag{0};
  std::atomic<uint64_t> unrecovered_lag{0};
  uint64_t smoothed_lag = 0;
  Torvex::Time::Stamp last_lag_decay;  // the pass that last decayed smoothed_lag
  Torvex::Time::Stamp last_lag_warning;
  uint64_t lag_warning_min = 0;
  double lag_warning_interval = 0.0;
  uint64_t lag_recovery_max = 0;
};

std::ostream& operator<<(std::ostream& s, const Stream& stream);

}  // namespace Halvern::Streamer
