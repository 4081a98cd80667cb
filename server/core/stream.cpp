#include "core/stream.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

#include "core/asset_info.h"
#include "core/group.h"
#include "core/input.h"
#include "core/input_probe.h"
#include "core/output.h"
#include "core/realtime_scheduler.h"
#include "core/stream_notification.h"
#include "core/stream_services.h"
#include "core/stream_window.h"
#include "foundation/log/stream.h"
#include "foundation/misc/saturate.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

namespace {

// Pieces a buffer may hold before it is sealed; a plain read adds one.
constexpr uint32_t SLOT_PIECES = ReadBuffer::MAX_PIECES;
// Seconds a control event waits for the stream thread to leave a send
// before that is logged.
constexpr double HOLD_PATIENCE = 1.0;
constexpr double LIVE_EOF_PAUSE = 1.0;
// An end less than this after an item's start lies at its start: item
// starts are sums of durations, which carry rounding.
constexpr double END_AT_START = 1e-6;
// Seconds a stream may be due to send, with data, and send nothing before
// it is reported as stuck.
constexpr double STUCK_REPORT = 2.0;
// How much faster than its rate a stream should be able to send, so that it
// makes up a round its thread woke late for: what the warning of a group
// too slow for it proposes.
constexpr double CATCH_UP = 1.5;

std::string address_text(const Torvex::Net::EndPoint& e) { return e.str(); }

std::string mbit(double bits_a_second) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << bits_a_second / 1e6 << " Mbit/s";
  return text.str();
}

// Seconds from one cycle of the group's stream threads to the next: a tick
// of a real-time group, a sleep/@time of any other; 0 for threads that
// never wait.
double cycle_seconds(const Group& group, int frequency) {
  if (group.is_realtime()) return frequency > 0 ? 1.0 / frequency : 0.0;
  return std::max(group.get_sleep_time(), 0) / 1e6;
}

}  // namespace

// The main thread's licence to change what the send path reads.
class Stream::SendHold {
public:
  explicit SendHold(Stream& stream_) : stream(stream_) {
    stream.send_hold.store(true);
    if (!stream.send_busy.load()) return;
    // A send is short, unless the output is blocked on a slow connection:
    // that is logged once, and the hold waits on.
    stream.hold_waiting.store(true);
    const Torvex::Time::Clock& clock = stream.group->get_clock();
    const auto out = [this] { return !stream.send_busy.load(); };
    if (!stream.send_left.wait_until(clock, clock.monotonic() + HOLD_PATIENCE, out)) {
      Torvex::Log::Error error;
      stream.print_name(error) << " waits for its stream thread to leave a send\n";
      while (!stream.send_left.wait_until(clock, clock.monotonic() + HOLD_PATIENCE, out)) {
      }
    }
    stream.hold_waiting.store(false);
  }
  ~SendHold() { stream.send_hold.store(false); }
  SendHold(const SendHold&) = delete;
  SendHold& operator=(const SendHold&) = delete;

private:
  Stream& stream;
};

uint64_t Stream::Slot::published() const {
  const uint32_t n = count.load(std::memory_order_acquire);
  return n ? pieces[n - 1].end : 0;
}

Stream::Stream(StreamServices& services_, int index_, uint64_t id_, const StreamRequest& request_,
               const Playlist& playlist_, Group* group_, std::unique_ptr<Output> sender)
    : services(services_),
      index(index_),
      id(id_),
      request(request_),
      playlist(playlist_),
      group(group_),
      current_item(this->playlist.items.size()),
      trick_start(static_cast<std::time_t>(0)),
      output(std::move(sender)),
      schedule(group_->get_rate_queue_size(),
               [this](int rate, double elapsed) { return output->get_rate(rate, elapsed); }) {
  access_points = std::make_unique<RingQueue<AccessPoint>>(std::max(1, group->get_access_point_queue_size()));
  const int count = std::max(1, group->get_buffer_count());
  // An input seals its last buffer, so each buffer begins at most one
  // splice; only filters are told of them.
  splices = std::make_unique<RingQueue<Splice>>(output->has_filters() ? count + 1 : 1);
  held.reserve(static_cast<size_t>(count));
  max_pieces = SLOT_PIECES;
  buffers.reserve(static_cast<size_t>(count));
  slots = std::vector<Slot>(static_cast<size_t>(count));
  for (Slot& slot : slots) {
    buffers.push_back(std::make_unique<ReadBuffer>(group->get_buffer_pool()));
    slot.pieces = std::make_unique<Piece[]>(max_pieces);
  }
  lag_warning_min = static_cast<uint64_t>(std::max<int64_t>(0, group->get_lag_warning_min()));
  lag_warning_interval = group->get_lag_warning_interval();
  lag_recovery_max = static_cast<uint64_t>(std::max<int64_t>(0, group->get_lag_recovery_max()));
  packet_size = static_cast<uint32_t>(output->config_accessor.get_value_int("packet/@size", 1316));
  controller = services.controller_id(request.controller);

  set_destinations(request.destinations, true);
  output->attach(this);
  playlist_changed();
  empty_packet = services.config().get_value_bool("streams/empty/@packet", true);
}

Stream::~Stream() {
  const State s = state.load();
  if (s == STARTING || s == PLAYING) {
    Torvex::Log::Error log;
    print_name(log) << " destroyed while still playing!\n";
    stop();
  } else if (destinations.attached()) {
    // Never deleted under a stream thread that still calls send.
    group->remove_stream(this);
  }
  // A controller may still be writing on the output's connection.
  { Torvex::MT::Mutex::Lock wait_for_writer(output_mutex); }
  output.reset();
  input.reset();
}

bool Stream::writer_busy() {
  if (!output_mutex.try_lock()) return true;
  output_mutex.unlock();
  return false;
}

bool Stream::clear_output_for_writer(bool wait) { return output->clear_for_writer(wait); }

std::string Stream::state_name(State which) {
  switch (which) {
    case STARTING: return "starting";
    case PLAYING: return "playing";
    case RUNOUT: return "runout";
    case HELD: return "held";
    case FINISHING: return "finishing";
    case FINISHED: return "finished";
    case NOTIFIED: return "notified";
    case FAILED: return "failed";
    case STOPPED: return "stopped";
  }
  return "???";
}

std::ostream& Stream::print_name(std::ostream& s) const {
  return s << "Stream " << controller << "#" << index << " (" << std::hex << id << std::dec << ")";
}

std::ostream& operator<<(std::ostream& s, const Stream& stream) { return stream.print_name(s); }

void Stream::fail() {
  State s = state.load();
  while (s != STOPPED && s != FAILED && !state.compare_exchange_weak(s, FAILED)) {
  }
}

void Stream::notify(StreamNotification::Type type) {
  StreamNotification notification;
  notification.type = type;
  notification.stream_id = id;
  services.notify(notification);
}

void Stream::post(StreamEvent::Type type, double value) { events.put(StreamEvent{type, value}); }

bool Stream::start() {
  Torvex::Log::StreamSet log;
  if (request.end_npt >= 0) {
    applied_end = request.end_npt;
    playlist.truncate(request.end_npt);
  }
  const double origin = request.start_npt;
  if (origin == 0.0) {
    current_item = 0;
    if (playlist.items.empty()) {
      print_name(log.error) << " playlist is empty\n";
      fail();
      return false;
    }
    if (!switch_asset()) return false;
  } else if (!seek_playlist(origin)) {
    print_name(log.error) << " can't seek into playlist\n";
    fail();
    return false;
  }
  if (state.load() == FAILED) return false;
  // Every buffer is filled here, on the starting thread: many streams
  // started together then read and fault in their buffers in parallel
  // rather than one after the other on the main thread (whose reads, one
  // copy per stream, are what a pass of a thousand streams spends its time
  // on), and none begins sending (its clock starts with its first packet)
  // before it has data to keep its rate until the main thread's reads take
  // over.
  if (input) {
    const Torvex::Time::Stamp now = Torvex::Time::Stamp::now();
    for (std::size_t k = 0; k < buffers.size(); ++k)
      if (read_into_free_buffer(now) == 0) break;
    settle_lookahead(true);
  }
  // Before the group: a destination change from now on waits for the thread.
  destinations.attach();
  if (!group->add_stream(this)) {
    destinations.detach();
    fail();
    print_name(log.error) << " can't add to group output list\n";
    return false;
  }
  print_name(log.detail) << " started\n";
  warn_if_beyond_ceiling(log.error);
  return true;
}

void Stream::warn_if_beyond_ceiling(std::ostream& log) {
  // The rate the stream is paced at as it starts: its fastest item's,
  // through the output's profiles.
  int rate = 0;
  for (const PlaylistItem& item : playlist.items) rate = std::max(rate, output->get_rate(item.rate, 0.0));
  const int frequency =
      services.config().get_value_int("scheduler/rtc/@frequency", RealtimeScheduler::DEFAULT_FREQUENCY);
  const double period = cycle_seconds(*group, frequency);
  // A stream sends at most a packet a pass, and its thread makes a burst of
  // passes a cycle.
  const double packet_bits = static_cast<double>(packet_size) * 8;
  const int burst = std::max(group->get_burst_length(), 0);
  if (period <= 0) return;
  const double ceiling = burst * packet_bits / period;
  if (rate <= ceiling) return;
  print_name(log << "Warning: ") << " plays at " << mbit(rate) << ", more than the " << mbit(ceiling) << " its group '"
                                 << group->get_id() << "' sends a stream (burst/@length " << burst << " packets of "
                                 << packet_size << " bytes ";
  if (group->is_realtime())
    log << "a tick of scheduler/rtc/@frequency " << frequency << " Hz";
  else
    log << "every sleep/@time " << group->get_sleep_time() << " us";
  // The burst that keeps the rate, and one that makes up a late round too.
  const double bursts = rate * period / packet_bits;
  log << "): it falls behind its rate unless the group's burst/@length is raised to "
      << static_cast<long long>(std::ceil(bursts)) << " or more ("
      << static_cast<long long>(std::ceil(CATCH_UP * bursts)) << " lets it catch up at " << CATCH_UP
      << " times its rate after a late round)\n";
}

PlayAnswer Stream::play(const PlayRequest& asked) {
  for (;;) {
    const PlayFacts facts = play_facts();
    InputProbe probe(services, facts);
    if (std::optional<PlayAnswer> answer = commit(make_plan(facts, asked, probe))) return *answer;
  }
}

void Stream::play(double& new_speed, double& start, double& end) {
  write_back(play(unchecked_play(new_speed, start, end)), new_speed, start, end);
}

PlayFacts Stream::play_facts() {
  PlayFacts facts;
  std::ostringstream name;
  print_name(name);
  facts.name = name.str();
  {
    Torvex::MT::Mutex::Lock guard(facts_mutex);
    facts.playlist = plan_playlist;
    facts.npt_shift = plan_shift;
    facts.frames = frames_by_path;
  }
  facts.origin = request.start_npt;
  facts.request_end = request.end_npt;
  facts.buffer_size = buffers.front()->capacity;
  {
    Torvex::MT::Mutex::Lock serialise(play_mutex);
    facts.end = end_npt.load();
    facts.requested_speed = requested_speed;
    facts.version = plays;
    const double seek_posted = pending_seek.load();
    facts.at = seek_posted >= 0 ? seek_posted : get_position() + request.start_npt;
  }
  return facts;
}

std::optional<PlayAnswer> Stream::commit(const PlayPlan& plan) {
  Torvex::MT::Mutex::Lock serialise(play_mutex);
  if (plan.version != plays) return std::nullopt;
  const PlayRequest& asked = plan.request;
  {
    Torvex::Log::Detail detail;
    print_name(detail) << " play";
    if (asked.speed != 1.0) detail << " at speed " << asked.speed;
    if (asked.start != -1.0) detail << " from " << asked.start;
    if (asked.end != -1.0) detail << " to " << asked.end;
    if (plan.answer.outcome == PlayAnswer::Outcome::REFUSED) detail << " refused: " << plan.answer.refusal;
    detail << "\n";
  }
  if (plan.answer.outcome == PlayAnswer::Outcome::REFUSED) return plan.answer;
  if (!plan.speed_refused.empty()) {
    Torvex::Log::Error error;
    print_name(error) << " failed to switch to trick mode: " << plan.speed_refused << "\n";
  }
  const double new_speed = plan.answer.speed;
  change_state(STARTING, PLAYING);
  bool seek_posted = false;
  if (plan.seek >= 0) {
    post(StreamEvent::ALIGNMENT, 0);
    post(StreamEvent::SEEK, plan.seek);
    pending_seek.store(plan.seek);
    seek_posted = true;
  }
  if (plan.sets_end && plan.end != end_npt.load()) {
    post(StreamEvent::SET_END, plan.end);
    end_npt.store(plan.end);
  }
  if (new_speed != requested_speed) {
    if (!is_trick(new_speed)) {
      if (is_trick(requested_speed)) {
        Torvex::Log::Detail detail;
        print_name(detail) << " leaving trick mode\n";
        if (!seek_posted) post(StreamEvent::ALIGNMENT, 0);
      }
    } else if (!is_trick(requested_speed)) {
      Torvex::Log::Detail detail;
      print_name(detail) << " entering trick mode at speed " << new_speed << "\n";
      if (!seek_posted) post(StreamEvent::ALIGNMENT, 0);
    }
    post(StreamEvent::CHANGE_SPEED, new_speed);
    requested_speed = new_speed;
  }
  ++plays;
  want_service();
  return plan.answer;
}

double Stream::stop_at(double end) const {
  const double stop = play_stop.load();
  if (end < 0) return stop;
  return stop < 0 ? end : std::min(end, stop);
}

void Stream::want_service() {
  if (!service_wanted.exchange(true, std::memory_order_acq_rel)) services.want_service(id);
}

void Stream::renew_service_request() {
  service_wanted.store(false, std::memory_order_release);
  want_service();
}

Stream::Serviced Stream::service(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log, bool may_read) {
  // Short of data, a stream reads whatever the pass has left: its clock
  // would otherwise run ahead of its data, and it would burst when the data
  // came.
  const bool short_of_data = reclaim_spent() < buffers.front()->capacity / 2;
  // Told before this pass reads, which may free the stream.
  if (const uint64_t bytes = stuck_bytes.exchange(0)) {
    print_name(log.error) << " has sent nothing for " << STUCK_REPORT << " s: its " << bytes
                          << " bytes buffered are short of a unit of " << packet_size << " and "
                          << (free_buffer_index() < 0 ? "every buffer is full" : "nothing more has been read") << "\n";
  }
  Serviced result;
  // A stream playing out its last data still obeys its client: a pause
  // holds the play-out and a seek plays on from elsewhere.
  for (;;) {
    const State s = state.load();
    if ((s != PLAYING && s != HELD && s != FINISHING && s != NOTIFIED) || !input || !events.poll()) break;
    handle_event(events.take(), now, log);
  }
  if (change_state(FINISHED, NOTIFIED)) {
    print_name(log.detail) << " finished\n";
    notify(StreamNotification::ENDED);
  } else if (change_state(FAILED, NOTIFIED)) {
    // A client that closes its connection ends its stream as it may.
    if (output && output->peer_closed())
      print_name(log.summary) << " ended: its client closed the connection\n";
    else
      print_name(log.error) << " failed\n";
    notify(StreamNotification::FAILED);
  } else if ((may_read || short_of_data) && speed.load() != 0.0) {
    result.read = read_items(now, log);
  }
  write_lag_messages(now, log);
  // What the next pass has to do that nobody will ask for: report an end
  // or a failure reached here, read on (the pass's budget ran out, a
  // buffer is still free, a live file is waited for), apply events held
  // back by the state.
  const State s = state.load();
  result.again = s == FINISHED || s == FAILED || events.poll() ||
                 (s == PLAYING && input && speed.load() != 0.0 && free_buffer_index() >= 0);
  return result;
}

uint64_t Stream::read_items(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log) {
  // At normal speed, a read that met its item's end is followed in the same
  // visit by the one that finds nothing and moves on, and by the next
  // item's first, while a buffer is free. An item would otherwise cost two
  // passes of the main thread, and a clip shorter than that could not loop
  // in real time on a busy machine. A bound stops a run of empty items.
  uint64_t total = 0;
  for (std::size_t reads = 0; reads < 2 * buffers.size() + 2; ++reads) {
    if (state.load() != PLAYING || !input || !get_free_buffer()) break;
    const uint64_t opened = inputs_opened;
    const uint64_t n = read_input(now, log);
    total += n;
    const bool moved_on = inputs_opened != opened;
    // A look-ahead that wants more of its stretch reads on while a buffer is
    // free: its buffers wait for its answer.
    if (speed.load() != 1.0 || (!moved_on && (n == 0 || (!input->at_end() && !scanning)))) break;
  }
  // What the look-ahead has read by now is all it gets: the send path is not
  // kept waiting beyond the visit.
  settle_lookahead(true);
  return total;
}

uint64_t Stream::read_input(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log) {
  // A jump the filters are not told of is one they cannot place before its
  // first packet: the read waits until the stream thread has sent one (an
  // input that left a buffer unsealed at its end would need it).
  if (splice_due && splices->full()) return 0;
  bool was_waiting = false;
  if (playlist.live && live_wait_start.valid()) {
    if ((now - live_wait_start).seconds() < LIVE_EOF_PAUSE) return 0;
    live_wait_start = Torvex::Time::Stamp();
    print_name(log.detail) << " releasing buffer pause at live EOF\n";
    was_waiting = true;
  }
  const uint64_t n = read_into_free_buffer(now);
  if (n > 0) {
    if (was_waiting) print_name(log.detail) << " got another " << n << " bytes from current file\n";
    return n;
  }
  // The stretch ends here, whatever comes next.
  settle_lookahead(true);
  if (input->failed()) {
    print_name(log.error) << " lost the data of asset " << playlist.items[current_item].id << "\n";
    fail();
    return 0;
  }
  if (playlist.live) {
    if (was_waiting) {
      print_name(log.detail) << " still EOF in live playlist - trying to move on\n";
    } else if (end_npt.load() < 0) {
      print_name(log.detail) << " EOF in live playlist - waiting to see if more turns up\n";
      live_wait_start = now;
      return 0;
    }
  }
  if (handle_end_of_asset()) switch_asset();
  return 0;
}

uint64_t Stream::read_into_free_buffer(Torvex::Time::Stamp now) {
  // Played forwards, an item that begins at or after the stream's end gives
  // nothing: its input would take an end at its very start for none.
  const PlaylistItem* item = current();
  if (item && item->early_end >= 0 && item->early_end - item->start < END_AT_START && speed.load() >= 0) return 0;
  const int slot = free_buffer_index();
  if (slot < 0) return 0;
  if (std::exchange(splice_due, false) && speed.load() == 1.0 && output->has_filters()) {
    // The filters learn what the new stretch begins with from the input's
    // own reads of it: a read of its own would cost the main thread, which
    // serves every stream, a second pass over the same bytes.
    input->scan_splice();
    scanning = true;
    scan_position = read_position;
  }
  ReadBuffer* buffer = buffers[static_cast<size_t>(slot)].get();
  buffer->npt = item_npt;
  slots[static_cast<size_t>(slot)].npt.store(item_npt);
  slots[static_cast<size_t>(slot)].input = inputs_opened;
  if (buffer->length == 0) slots[static_cast<size_t>(slot)].start = read_position;
  const uint64_t n = input->read(*buffer, now, trick_start, read_position, schedule.entries(), *access_points);
  read_position += n;
  if (!scanning) {
    publish(slot);
    return n;
  }
  if (held.empty() || held.back() != slot) held.push_back(slot);
  // Published later, the buffer still takes no more pieces than its slot has.
  if (buffer->segments.get_count() >= max_pieces) buffer->full = true;
  // The stretch's data, or the room for it, ends here: the scan answers
  // from what it has.
  settle_lookahead(n == 0 || input->at_end() || free_buffer_index() < 0);
  return n;
}

void Stream::settle_lookahead(bool answer_now) {
  if (!scanning) return;
  Splice splice;
  const Input::Lookahead answer = input ? input->find_splice(splice, answer_now) : Input::Lookahead::NONE;
  if (answer == Input::Lookahead::READING) return;
  // Room was made before the stretch's first read, and only the stream
  // thread takes entries meanwhile.
  if (answer == Input::Lookahead::FOUND) {
    splice.position = scan_position;
    // A move that gave no stretch of its own (an empty item looped back
    // to) still lies before this one.
    splice.cause = std::exchange(data_moved, false) ? Splice::Cause::MOVED : Splice::Cause::NEXT_ITEM;
    splices->push(splice);
  }
  scanning = false;
  for (const int i : held) publish(i);
  held.clear();
}

void Stream::handle_event(const StreamEvent& event, Torvex::Time::Stamp now, Torvex::Log::StreamSet& log) {
  SendHold hold(*this);
  switch (event.type) {
    case StreamEvent::SEEK: {
      print_name(log.detail) << " seek to " << event.value << " event\n";
      double posted = event.value;
      pending_seek.compare_exchange_strong(posted, -1.0);
      seek(event.value);
      // The output's rate profiles measure from the next rate update.
      schedule.restart_rate_clock();
      break;
    }
    case StreamEvent::ALIGNMENT:
      if (state.load() == PLAYING) align(log);
      break;
    case StreamEvent::SET_END:
      print_name(log.detail) << " set end to " << event.value << " event\n";
      set_end(event.value);
      break;
    case StreamEvent::CHANGE_SPEED: change_speed(event.value, now, log); break;
  }
  if (change_state(HELD, PLAYING)) {
    print_name(log.detail) << " restarting from held\n";
    // Held, the stream had nothing to send: what it reads next goes out
    // from now, not at once to make up for the time it stood.
    reset_pacing();
  }
}

void Stream::align(Torvex::Log::StreamSet& log) {
  print_name(log.detail) << " alignment event\n";
  if (!input->is_alignable()) {
    log.detail << " - input not alignable - ignored\n";
    return;
  }
  const double applied = speed.load();
  const int n = static_cast<int>(buffers.size());
  const int cur = current_buffer.load();
  if (is_trick(applied)) {
    log.detail << " - removing all but current buffer\n";
    for (int i = 0; i < n; ++i)
      if (i != cur) empty_buffer(i);
    // Nothing more may be appended behind the data that runs out.
    buffers[cur]->full = true;
    slots[cur].sealed.store(true);
    if (const uint64_t kept = slots[cur].published()) forget_beyond(slots[cur].start + kept);
  } else if (applied > 0) {
    log.detail << " - aligning normal play - truncating buffers\n";
    const AccessPoint cut = next_access_point;
    if (cut.offset == 0) {
      print_name(log.error) << "Trying to align but no access points generated - no index available?\n";
      return;
    }
    log.detail << " - truncating to " << cut.offset << "\n";
    // The run-out ends at the access point where the data being sent
    // reaches it: buffers read after it (the next item, a loop's next pass)
    // hold other files, whose offsets say nothing of it.
    for (int k = 0; k < n; ++k) {
      const int i = (cur + k) % n;
      const Kept kept = cut_buffer(i, cut.position);
      log.detail << " - buffer " << k << " @ " << buffers[i]->position << " started with " << kept.before
                 << ", now has " << kept.after << "\n";
    }
    forget_beyond(std::min(cut.position, read_position));
  } else {
    return;
  }
  log.detail << " - switching to RUNOUT\n";
  change_state(PLAYING, RUNOUT);
}

void Stream::change_speed(double new_speed, Torvex::Time::Stamp now, Torvex::Log::StreamSet& log) {
  print_name(log.detail) << " change speed to " << new_speed << " event\n";
  const double applied = speed.load();
  if (!is_trick(new_speed)) {
    if (is_trick(applied)) {
      seek(trick_npt.load());
      // The seek may have moved to an item whose input would not open.
      if (input) input->stop_trick_mode();
    }
  } else if (!is_trick(applied)) {
    seek(current_npt.load());
    if (input && input->start_trick_mode(trick_multiple(new_speed))) {
      trick_start = now;
    } else {
      // The input the seek landed in builds no frames: the stream plays at
      // normal speed rather than stand still (under a trick speed it would
      // play on at normal speed while its position stood still).
      print_name(log.error) << " failed to switch to trick mode\n";
      new_speed = 1.0;
    }
  } else if (input) {
    input->start_trick_mode(trick_multiple(new_speed));
  }
  speed.store(new_speed);
  if (new_speed == 1.0) reset_pacing();
}

bool Stream::stop() { return stop_removed(group->remove_stream(this)); }

bool Stream::stop_removed(bool removed) {
  if (removed) destinations.detach();
  // A stop repeated for a stream its thread did not let go of at first is
  // reported once.
  const State was = state.exchange(STOPPED);
  if (was != STOPPED) {
    Torvex::Log::Summary summary;
    print_name(summary) << " stopped\n";
    if (was != NOTIFIED) notify(StreamNotification::STOPPED);
  }
  return !destinations.attached();
}

bool Stream::withdraw() {
  if (group->remove_stream(this)) destinations.detach();
  state.store(STOPPED);
  return !destinations.attached();
}

bool Stream::has_played_out() const {
  const State s = state.load();
  return s == FINISHED || s == NOTIFIED || (s == FINISHING && played_out.load());
}

bool Stream::ran_out() const { return data_ended.load(); }

double Stream::get_position() const {
  const double origin = request.start_npt;
  if (is_trick(speed.load())) return trick_npt.load() - origin;
  return current_npt.load() - origin;
}

double Stream::get_duration() const {
  if (live.load()) return -1;
  const double stop = stop_at(end_npt.load());
  return stop >= 0 ? stop : duration.load();
}

void Stream::playlist_changed() {
  live.store(playlist.live);
  duration.store(playlist.get_duration());
  play_stop.store(data_stop(playlist));
  auto copy = std::make_shared<Playlist>(playlist);
  // Plans place the stream's end themselves.
  std::set<std::string> paths;
  for (PlaylistItem& item : copy->items) {
    item.early_end = -1;
    paths.insert(item.path);
  }
  Torvex::MT::Mutex::Lock guard(facts_mutex);
  plan_playlist = std::move(copy);
  plan_shift = npt_shift;
  // A live playlist's files come and go.
  std::erase_if(frames_by_path, [&paths](const auto& known) { return !paths.count(known.first); });
}

Torvex::Net::EndPoint Stream::get_source_address() const { return output->get_source(); }

void Stream::write_lag_messages(Torvex::Time::Stamp now, Torvex::Log::StreamSet& log) {
  if (lag_warning_min != 0) {
    // The level falls by a ten-thousandth for every 10 ms that passed,
    // however often the stream is visited.
    if (last_lag_decay.valid()) {
      const double passed = (now - last_lag_decay).seconds();
      if (passed > 0)
        smoothed_lag =
            Torvex::Misc::saturate_cast<uint64_t>(static_cast<double>(smoothed_lag) * std::pow(0.9999, passed / 0.01));
    }
    last_lag_decay = now;
    if (smoothed_lag < lag_warning_min) smoothed_lag = lag_warning_min;
    const uint64_t lag = max_lag.load();
    if (lag > smoothed_lag && (now - last_lag_warning).seconds() >= lag_warning_interval) {
      print_name(log.detail) << " lagging by " << lag << " bytes\n";
      last_lag_warning = now;
      smoothed_lag = lag;
      max_lag.store(0);
    }
  }
  if (const uint64_t lost = unrecovered_lag.exchange(0)) {
    print_name(log.error) << " unrecoverable lag of " << lost << " bytes - rate pacing reset\n";
  }
}

// ---- Data path ----

void Stream::empty_buffer(int i) {
  buffers[i]->reset();
  Slot& slot = slots[i];
  slot.count.store(0);
  slot.sealed.store(false);
  slot.consumed.store(0);
  slot.cursor = 0;
  slot.segments_seen = 0;
  slot.spent.store(false, std::memory_order_release);
}

Stream::Kept Stream::cut_buffer(int i, uint64_t cut) {
  ReadBuffer& b = *buffers[i];
  Slot& slot = slots[i];
  const uint64_t total = slot.published();
  const uint64_t sent = slot.consumed.load();
  const uint64_t length = total - sent;
  const uint64_t window_start = slot.start + sent;
  const uint64_t window_end = slot.start + total;
  uint64_t kept = length;
  if (length == 0 || window_end <= cut) {
    // Ends before the cut: sent whole.
  } else if (window_start < cut) {
    kept = cut - window_start;
    uint64_t end = sent + kept;
    uint32_t c = slot.count.load();
    uint32_t p = 0;
    while (p < c && slot.pieces[p].end < end) ++p;
    if (p < c) {
      slot.pieces[p].length -= slot.pieces[p].end - end;
      slot.pieces[p].end = end;
      slot.count.store(p + 1, std::memory_order_release);
    }
  } else {
    kept = 0;
    slot.count.store(0);
    slot.consumed.store(0);
    slot.cursor = 0;
  }
  if (kept != length) {
    b.full = true;
    slot.sealed.store(true);
  }
  return Kept{length, kept};
}

void Stream::forget_beyond(uint64_t end) {
  read_position = end;
  schedule.drop_entries_from(end);
  const auto stale = [end](const auto& entry) { return entry.position >= end; };
  access_points->drop_newest_while(stale);
  splices->drop_newest_while(stale);
}

void Stream::publish(int i) {
  ReadBuffer& b = *buffers[i];
  Slot& slot = slots[i];
  uint32_t n = slot.count.load();
  uint64_t end = n ? slot.pieces[n - 1].end : 0;
  const uint32_t total = b.segments.get_count();
  // Empty segments get no piece, so the segments looked at are counted apart.
  uint32_t k = slot.segments_seen;
  for (; k < total && n < max_pieces; ++k) {
    const auto& segment = b.segments[k];
    if (segment.length == 0) continue;
    end += segment.length;
    slot.pieces[n] = Piece{segment.data, segment.length, end};
    ++n;
  }
  slot.segments_seen = k;
  slot.count.store(n, std::memory_order_release);
  // A buffer whose piece table is full takes no more data.
  if (n >= max_pieces) b.full = true;
  if (b.full) slot.sealed.store(true, std::memory_order_release);
}

int Stream::free_buffer_index() {
  const int n = static_cast<int>(buffers.size());
  const int cur = current_buffer.load();
  for (int k = 0; k < n; ++k)
    if (!buffers[(cur + k) % n]->full) return (cur + k) % n;
  return -1;
}

ReadBuffer* Stream::get_free_buffer() {
  const int i = free_buffer_index();
  return i < 0 ? nullptr : buffers[i].get();
}

uint64_t Stream::reclaim_spent() {
  uint64_t unsent = 0;
  for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
    Slot& slot = slots[i];
    if (slot.spent.load(std::memory_order_acquire))
      empty_buffer(i);
    else
      unsent += slot.published() - slot.consumed.load();
  }
  return unsent;
}

void Stream::release_spent() {
  const int count = static_cast<int>(slots.size());
  const int first = current_buffer.load(std::memory_order_relaxed);
  int k = 0;
  for (; k < count; ++k) {
    const Slot& slot = slots[(first + k) % count];
    // A buffer still being filled stays current until the input seals it.
    if (slot.spent.load(std::memory_order_acquire) || !slot.sealed.load(std::memory_order_acquire)) break;
    if (slot.consumed.load(std::memory_order_relaxed) != slot.published()) break;
  }
  if (k == 0) return;
  // The current buffer moves before any slot is handed over: the main
  // thread, once it sees a slot spent, must not fill it from a stale current
  // buffer, ahead of the data still to come in the buffers before it.
  current_buffer.store((first + k) % count, std::memory_order_release);
  for (int j = 0; j < k; ++j) slots[(first + j) % count].spent.store(true, std::memory_order_release);
  want_service();
}

void Stream::clear_buffers() {
  for (int i = 0; i < static_cast<int>(buffers.size()); ++i) empty_buffer(i);
  current_buffer.store(0);
  access_points->clear();
  splices->clear();
  // The buffers a look-ahead held are empty now, and its stretch is gone.
  scanning = false;
  held.clear();
  reset_pacing();
  schedule.drop_entries();
  next_access_point = AccessPoint{0, 0};
}

void Stream::reset_pacing() {
  schedule.reset();
  first_send_time.reset();
  reset_npt = current_npt.load();
}

void Stream::set_pacing_position(uint64_t base, double npt) {
  schedule.move_to(base);
  reset_npt = npt;
  current_npt.store(npt);
  // In trick play too the position is the place sought until the first
  // frame from there goes out, not the frame sent before it.
  trick_npt.store(npt);
}

double Stream::update_rate(double now) {
  const double npt = schedule.take_entries(now);
  if (next_access_point.position <= schedule.position()) {
    if (const AccessPoint* point = access_points->front()) {
      next_access_point = *point;
      access_points->pop();
    }
  }
  return npt;
}

void Stream::consume(uint64_t n) {
  const int count = static_cast<int>(slots.size());
  const int cur = current_buffer.load(std::memory_order_acquire);
  for (int k = 0; k < count && n > 0; ++k) {
    Slot& slot = slots[(cur + k) % count];
    if (slot.spent.load(std::memory_order_acquire)) continue;
    const uint32_t pieces = slot.count.load(std::memory_order_acquire);
    const uint64_t total = pieces ? slot.pieces[pieces - 1].end : 0;
    const uint64_t sent = slot.consumed.load(std::memory_order_relaxed);
    const uint64_t take = std::min(n, total - sent);
    if (take == 0) continue;
    const uint64_t now_sent = sent + take;
    while (slot.cursor < pieces && slot.pieces[slot.cursor].end <= now_sent) ++slot.cursor;
    slot.consumed.store(now_sent, std::memory_order_release);
    n -= take;
  }
}

const Splice* Stream::offer_splice(uint64_t at) {
  const Splice* splice = splices->front();
  // An input that gave no data leaves its splice where the next one's is:
  // the later tells what the data there begins with.
  for (const Splice* later = splices->peek(1); splice && later && later->position <= splice->position;
       later = splices->peek(1)) {
    splices->pop();
    splice = splices->front();
  }
  if (splice && splice->position >= at + packet_size) splice = nullptr;
  output->set_splice(splice, splice && splice->position > at ? splice->position - at : 0);
  return splice;
}

bool Stream::all_sealed() const {
  for (const Slot& slot : slots)
    if (slot.spent.load(std::memory_order_acquire) || !slot.sealed.load(std::memory_order_acquire)) return false;
  return true;
}

uint64_t Stream::unsent() const {
  uint64_t available = 0;
  for (const Slot& slot : slots) {
    if (slot.spent.load(std::memory_order_acquire)) continue;
    available += slot.published() - slot.consumed.load(std::memory_order_relaxed);
  }
  return available;
}

void Stream::build_send_buffer() {
  send_buffer.reset();
  uint64_t covered = 0;
  const int count = static_cast<int>(slots.size());
  const int cur = current_buffer.load(std::memory_order_acquire);
  for (int k = 0; k < count && covered < packet_size; ++k) {
    Slot& slot = slots[(cur + k) % count];
    if (slot.spent.load(std::memory_order_acquire)) continue;
    const uint32_t pieces = slot.count.load(std::memory_order_acquire);
    if (pieces == 0) continue;
    const uint64_t sent = slot.consumed.load(std::memory_order_relaxed);
    // Views of a packet's worth are enough: the output cuts to one packet.
    for (uint32_t p = slot.cursor; p < pieces && covered < packet_size; ++p) {
      const Piece& piece = slot.pieces[p];
      const uint64_t begin = piece.end - piece.length;
      const uint64_t skip = sent > begin ? sent - begin : 0;
      if (skip >= piece.length) continue;
      Torvex::Misc::SegmentBuffer::Segment view;
      view.data = piece.data + skip;
      view.length = piece.length - skip;
      send_buffer.add(view);
      covered += view.length;
    }
  }
}

void Stream::end_cycle(Torvex::Net::SendRing* ring) {
  stream_thread.check("Stream::end_cycle");
  if (!output->end_cycle(ring)) fail_sending();
  // Units queued on the thread's ring still point into the buffers.
  if (!output->holds_data()) leave_send();
}

void Stream::finish_cycle() {
  stream_thread.check("Stream::finish_cycle");
  flush_output();
  leave_send();
}

void Stream::leave_send() {
  send_busy.store(false);
  // Both sequentially consistent, against the hold's store of hold_waiting
  // and load of send_busy: either the hold sees the send left, or this sees
  // the hold waiting. So a send that no hold waits for takes no lock.
  if (hold_waiting.load()) send_left.notify();
}

void Stream::watch_progress(double now, bool stuck, uint64_t available) {
  if (!stuck) {
    stuck_since.reset();
    return;
  }
  if (!stuck_since) {
    stuck_since = now;
    stuck_reported = false;
  }
  if (stuck_reported || now - *stuck_since < STUCK_REPORT) return;
  stuck_reported = true;
  stuck_bytes.store(available);
  want_service();
}

void Stream::flush_output() {
  if (!output->flush()) fail_sending();
}

void Stream::fail_sending() {
  // From whatever sending state the main thread has moved it to meanwhile.
  State now_state = state.load();
  while ((now_state == PLAYING || now_state == RUNOUT || now_state == HELD || now_state == FINISHING) &&
         !state.compare_exchange_weak(now_state, FAILED)) {
  }
  want_service();
}

bool Stream::send(double now) {
  stream_thread.check("Stream::send");
  // What the output holds back goes to the list it was meant for, before
  // an editor may change that list; units that a controller kept from the
  // connections keep the list until they are out.
  if (destinations.switch_requested()) {
    flush_output();
    if (output->waits_for_writer()) return false;
  }
  // Taken even when nothing is sent, so that an editor never waits for a
  // stream that is paused.
  std::vector<Destination>& targets = destinations.take();
  const State s = state.load();
  if ((s != PLAYING && s != RUNOUT && s != HELD && s != FINISHING) || speed.load() == 0.0) return false;

  send_busy.store(true);
  if (send_hold.load()) {
    // What the output holds back points into the buffers the hold changes.
    flush_output();
    leave_send();
    return false;
  }
  struct Leave {
    Stream& stream;
    // Units the output holds back keep a hold waiting until end_cycle.
    ~Leave() {
      if (!stream.output->holds_data()) stream.leave_send();
    }
  } leave{*this};

  // Nothing held back points into a buffer now, so the spent ones can go
  // back to the main thread.
  if (!output->holds_data()) release_spent();
  uint64_t available = unsent();
  if (available == 0) {
    if (s == RUNOUT) {
      // Events held back by the run-out can be applied now.
      if (change_state(RUNOUT, PLAYING)) want_service();
    } else if (s == FINISHING) {
      // Before the end unit: whoever sees that unit sees this. Each
      // finishing ends with one, also one that sent nothing since the last
      // (an end at or before where the stream stood), which its client
      // waits for just the same.
      if (!played_out.exchange(true) && empty_packet) {
        send_buffer.reset();
        output->send(send_buffer, targets, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED, 0, 0, now,
                     get_position());
      }
      // Whoever learns that the stream finished may write on its
      // connection next: nothing of the stream may follow, nor stay
      // behind for a receiver that is still taking it.
      flush_output();
      if (!output->backed_up() && change_state(FINISHING, FINISHED)) want_service();
    }
    return false;
  }
  if (schedule.rate() == 0) update_rate(now);
  const uint64_t position = schedule.position();
  const uint64_t due = schedule.bytes_due(now);
  if (due <= position) return false;
  // A stream behind its schedule catches up as fast as its thread's burst
  // lets it: a stall is made good in the cycles right after it.
  const uint64_t budget = due - position;

  // A budget short of a packet sends nothing: the output is not asked, and
  // the views of the data are not built.
  int n = 0;
  if (budget >= packet_size) {
    SendFlags flags = speed.load() == 1.0 ? SendFlags::NONE : SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED;
    // Short of a unit with every buffer sealed, nothing more can be read
    // until this goes (an item's tail in a buffer of its own, say, behind
    // the last bytes of the one before): waiting for a whole unit would
    // stop the stream for good. The bytes are counted again once the seals
    // are read, as a sealed buffer's are all published by then.
    if (s != PLAYING) {
      flags |= SendFlags::SHORT_ALLOWED;
    } else if (available < packet_size && all_sealed()) {
      available = unsent();
      if (available < packet_size) flags |= SendFlags::SHORT_ALLOWED;
    }
    build_send_buffer();
    // The filters time the data by when it is due, not by when this cycle
    // came: the cycles step by a whole period and fall behind at times,
    // while a clock in the data that followed their steps would gain or lose
    // at every splice.
    const double due_at = schedule.due_time(position);
    // Only a filter reads when each byte is due.
    std::optional<DueTimes> unit_times;
    if (output->has_filters()) unit_times.emplace(schedule, position);
    const Splice* splice = offer_splice(position);
    n = output->send(send_buffer, targets, flags, available, budget, due_at, get_position(),
                     unit_times ? &*unit_times : nullptr);
    if (splice && n > 0 && splice->position < position + static_cast<uint64_t>(n)) splices->pop();
    // The output's filters moved the data's clock on: that time passes with
    // nothing sent, and the stream goes on at its rate after it.
    if (const double pause = output->take_pause(); pause > 0 && schedule.pause(pause) && first_send_time)
      *first_send_time += pause;
  }
  if (n < 0) {
    fail_sending();
    return false;
  }
  // A receiver that is behind is its own stream's business.
  watch_progress(now, budget >= packet_size && n == 0 && !output->backed_up(), available);
  const uint64_t sent = static_cast<uint64_t>(n);
  const uint64_t shortfall = sent < budget ? budget - sent : 0;
  if (shortfall > max_lag.load(std::memory_order_relaxed)) max_lag.store(shortfall, std::memory_order_relaxed);
  if (lag_recovery_max != 0 && shortfall > lag_recovery_max) {
    unrecovered_lag.store(shortfall, std::memory_order_relaxed);
    reset_pacing();
    want_service();
  }
  bool more = false;
  if (sent > 0) {
    consume(sent);
    schedule.count_sent(sent);
    if (!first_send_time) first_send_time = now;
    more = 2 * sent <= available;
    current_npt.store(now - *first_send_time + reset_npt);
  }
  // The rate and access point queues move only as the data passes their
  // next entries.
  if (schedule.entry_reached() || (next_access_point.position <= schedule.position() && !access_points->empty())) {
    const double npt = update_rate(now);
    const int cur = current_buffer.load(std::memory_order_acquire);
    if (npt >= 0 && cur < static_cast<int>(slots.size())) trick_npt.store(npt + slots[cur].npt.load());
  } else {
    schedule.begin(now);
  }
  return more;
}

// ---- Destinations ----

void Stream::set_destinations(const std::vector<Destination>& list, bool initial) {
  if (initial) {
    Torvex::MT::Mutex::Lock guard(destinations_mutex);
    destinations.reset(list);
  } else {
    change_destinations(nullptr, nullptr, [&list](std::vector<Destination>& copy) { copy = list; });
  }
  if (list.empty()) return;
  Torvex::Log::Detail detail;
  print_name(detail) << " destinations:\n";
  for (const Destination& d : list) detail << " - " << address_text(d.address) << "\n";
}

void Stream::add_destination(const Destination& destination) {
  change_destinations(" added destination ", &destination,
                      [&destination](std::vector<Destination>& copy) { copy.push_back(destination); });
}

void Stream::remove_destination(const Destination& destination) {
  change_destinations(" removed destination ", &destination, [&destination](std::vector<Destination>& copy) {
    std::erase_if(copy, [&destination](const Destination& x) { return x.address == destination.address; });
  });
}

void Stream::change_destinations(const char* what, const Destination* d,
                                 const std::function<void(std::vector<Destination>&)>& edit) {
  Torvex::MT::HandOver<std::vector<Destination>>::Outcome outcome;
  {
    Torvex::MT::Mutex::Lock guard(destinations_mutex);
    outcome = destinations.edit(edit);
  }
  if (outcome != Torvex::MT::HandOver<std::vector<Destination>>::Outcome::TAKEN) {
    Torvex::Log::Error error;
    print_name(error) << " stream thread did not take the new destinations\n";
    return;
  }
  if (what && d) {
    Torvex::Log::Detail detail;
    print_name(detail) << what << address_text(d->address) << "\n";
  }
}

std::vector<Destination> Stream::get_destinations() {
  Torvex::MT::Mutex::Lock guard(destinations_mutex);
  return destinations.read();
}

bool Stream::has_destination(const Torvex::Net::IPAddress& address) {
  Torvex::MT::Mutex::Lock guard(destinations_mutex);
  for (const Destination& d : destinations.read())
    if (d.address.host == address) return true;
  return false;
}

void Stream::get_status(Torvex::XML::Element& parent) {
  Torvex::XML::Element* e = parent.add("hv:stream");
  e->set_attr_int("index", index);
  e->set_attr_hex("id", id);
  e->set_attr("state", get_state_name());
  e->set_attr("asset", request.asset_id);
  if (request.variant != 0) e->set_attr_int("variant", static_cast<int>(request.variant));
  e->set_attr("controller", controller);
  e->set_attr("output", output->get_id());
  e->set_attr_real("position", get_position());
  e->set_attr_real("speed", speed.load());
  for (const Destination& d : get_destinations()) {
    Torvex::XML::Element* child = e->add("hv:destination");
    child->set_attr("address", d.address.host.get_dotted_quad());
    child->set_attr_int("port", d.address.port);
  }
}

// ---- Playlist navigation ----

void Stream::seek(double npt) {
  clear_buffers();
  splice_due = true;
  data_moved = true;
  const double p = npt - npt_shift;
  PlaylistItem* item = current();
  if (item && input && item_npt <= p && p < item_npt + item->get_duration()) {
    double f = p - item_npt + item->start;
    uint64_t offset = 0;
    if (input->seek(f, offset)) set_pacing_position(item_offset + offset, item_npt + f);
  } else {
    update_live_length();
    seek_playlist(p);
  }
  if (restart_after_end()) {
    Torvex::Log::Detail detail;
    print_name(detail) << " restarting play after seek\n";
  }
}

bool Stream::restart_after_end() {
  // The stream thread may have finished the play-out since the event was
  // taken; the end it reached is then no longer the stream's.
  return change_state(NOTIFIED, PLAYING) || change_state(FINISHING, PLAYING) || change_state(FINISHED, PLAYING);
}

bool Stream::seek_playlist(double p) {
  Torvex::Log::StreamSet log;
  log.detail << "Seeking to playlist NPT " << p << "\n";
  input.reset();
  current_item = playlist.items.size();
  if (playlist.items.empty()) {
    print_name(log.error) << " can't seek to " << p << " - playlist empty\n";
    return false;
  }
  const PlaylistPlace place = place_in(playlist, p);
  current_item = place.item;
  const PlaylistItem& item = playlist.items[current_item];
  log.detail << "Landed in asset " << item.id << " at NPT " << (p - place.begins) << "\n";
  // The end is placed anew in each pass.
  if (pass_npt != place.pass) {
    pass_npt = place.pass;
    mark_end();
  }
  if (!switch_asset()) return false;
  double f = p - place.begins + item.start;
  uint64_t offset = 0;
  if (input->seek(f, offset)) {
    item_offset = place.bytes;
    item_npt = place.begins;
    set_pacing_position(offset + place.bytes, place.begins + f);
  }
  return true;
}

bool Stream::switch_asset() {
  Torvex::Log::StreamSet log;
  const PlaylistItem& item = playlist.items[current_item];
  print_name(log.detail) << " switching to asset " << item.id << "\n";
  input.reset();
  input = services.open_input(item);
  ++inputs_opened;
  if (input) {
    const bool frames = input->can_trick_play();
    Torvex::MT::Mutex::Lock guard(facts_mutex);
    frames_by_path[item.path] = frames;
  }
  if (!input) {
    print_name(log.error) << " can't open input for asset " << item.id << "\n";
    fail();
    return false;
  }
  const double applied = speed.load();
  if (applied >= 0 && item.start != 0) {
    double f = item.start;
    uint64_t offset = 0;
    input->seek(f, offset);
  }
  if (is_trick(applied)) {
    if (applied < 0) {
      double f = item.get_duration() + item.start;
      uint64_t offset = 0;
      input->seek(f, offset);
    }
    input->start_trick_mode(trick_multiple(applied));
  }
  return true;
}

void Stream::set_end(double npt) {
  update_live_length();
  applied_end = npt;
  mark_end();
  const double p = npt - npt_shift;
  PlaylistItem* item = current();
  if (item && input) {
    if (p < 0) {
      double none = 0;
      input->set_end(none);
    } else if (p >= item_npt) {
      double end = p >= item_npt + item->get_duration() ? 0 : p - item_npt + item->start;
      const double asked = end;
      const bool placed = input->set_end(end);
      // The data run out where the input stops at the item's own end, or at
      // the end of its file. An end placed short of the one asked for says
      // nothing of that: with no access point after it, the index places it
      // at the timing point before, and the data go on from there.
      const bool own_end = item->end > 0 && !(asked > 0 && asked < item->end);
      end_in_data.store(!placed || end <= 0 || (!own_end && input->get_end_offset() < input->get_length()));
      // Trick-play buffers hold frames, not stretches of the file.
      if (placed && end > 0 && !is_trick(speed.load())) drop_beyond_end(end);
    }
  }
  const State was = state.load();
  if (restart_after_end()) {
    Torvex::Log::Detail detail;
    print_name(detail) << " restarting play after end change\n";
    // Still playing out, the pacing goes on with the data.
    if (was == NOTIFIED) reset_pacing();
  }
}

void Stream::mark_end() {
  const double p = applied_end - npt_shift;
  // A removed end (negative) lifts every early end; truncate marks all
  // items ended for an NPT of 0 or less, as it does in a pass of a loop
  // that begins after the end.
  if (p >= 0) {
    playlist.truncate(p - pass_npt);
  } else {
    for (PlaylistItem& item : playlist.items) item.early_end = -1;
  }
}

void Stream::drop_beyond_end(double end) {
  uint64_t cut = input->get_end_offset();
  if (cut == 0) return;
  const int n = static_cast<int>(slots.size());
  bool beyond = false;
  for (int i = 0; i < n; ++i) {
    const Slot& slot = slots[i];
    const uint64_t published = slot.published();
    if (slot.input == inputs_opened && !slot.spent.load() && published > 0 && buffers[i]->position + published > cut)
      beyond = true;
  }
  if (!beyond) return;
  // The input has read past the end: it goes back there, so that an end
  // moved later or lifted again plays on from it and no byte goes twice.
  uint64_t at = 0;
  if (input->seek(end, at)) {
    cut = at;
  } else {
    Torvex::Log::Error error;
    print_name(error) << " can't take the input back to its end at " << cut << "\n";
  }
  const int cur = current_buffer.load();
  uint64_t dropped = 0;
  for (int k = 0; k < n; ++k) {
    const int i = (cur + k) % n;
    if (slots[i].input != inputs_opened || slots[i].spent.load()) continue;
    const uint64_t first = buffers[i]->position;
    const Kept kept = cut_buffer(i, slots[i].start + (cut > first ? cut - first : 0));
    dropped += kept.before - kept.after;
    // Emptied, it takes the input's next read at once, which meets the end
    // (or goes on past an end lifted meanwhile); sealed, it would wait
    // behind a buffer whose last short packet only goes at the end.
    if (kept.before > 0 && kept.after == 0) empty_buffer(i);
  }
  // The dropped bytes were the last read: the stream positions of what the
  // input reads next, and of its rate entries and access points, follow on.
  forget_beyond(read_position - std::min(dropped, read_position));
  Torvex::Log::Detail detail;
  print_name(detail) << " dropped " << dropped << " buffered bytes beyond the end at " << cut << "\n";
}

void Stream::update_live_length() {
  if (!playlist.live || !input || playlist.items.empty() || current_item + 1 != playlist.items.size()) return;
  PlaylistItem& item = playlist.items[current_item];
  item.length = input->get_length();
  item.rate = input->get_rate();
  playlist_changed();
  Torvex::Log::Detail detail;
  detail << "Updated last asset length to " << item.length << " rate to " << item.rate << "\n";
}

bool Stream::handle_end_of_asset() {
  Torvex::Log::StreamSet log;
  const double applied = speed.load();
  if (applied < 0) {
    if (current_item == 0) {
      if (!playlist.loop) {
        print_name(log.detail) << " reached end stop in rewind - holding at end\n";
        change_state(PLAYING, HELD);
        return false;
      }
      print_name(log.summary) << " looping (rewind)\n";
      current_item = playlist.items.size();
      if (pass_npt > 0) {
        // Back into the pass before, its NPT falling on.
        item_npt = pass_npt;
        pass_npt = std::max(pass_npt - playlist.get_duration(), 0.0);
        if (applied_end >= 0) mark_end();
      } else {
        item_npt = playlist.get_duration();
        item_offset = playlist.get_length();
      }
    }
    --current_item;
    item_npt -= playlist.items[current_item].get_duration();
    item_offset -= playlist.items[current_item].get_length();
    return true;
  }
  PlaylistItem* item = current();
  if (item && item->early_end >= 0) {
    data_ended.store(!end_in_data.load());
    stop_reading(log.detail, " reached truncation point - playing out from buffers", log.summary,
                 " reached truncation point in fast-forward - holding at end");
    return false;
  }
  if (item) {
    item_npt += item->get_duration();
    item_offset += item->get_length();
    ++current_item;
  }
  if (current_item >= playlist.items.size()) {
    if (playlist.live) {
      print_name(log.detail) << " reached end of live playlist - refreshing\n";
      if (!refresh_playlist()) {
        print_name(log.error) << " can't refresh live playlist - failing\n";
        fail();
        return false;
      }
    } else if (playlist.loop && !playlist.items.empty()) {
      print_name(log.summary) << " looping\n";
      current_item = 0;
      data_moved = true;
      // The end is placed anew in each pass, as an NPT of the stream.
      pass_npt = item_npt;
      if (applied_end >= 0) mark_end();
    }
  }
  if (current_item < playlist.items.size()) {
    splice_due = true;
    return true;
  }
  data_ended.store(true);
  stop_reading(log.detail, " finishing - playing out from buffers", log.detail,
               " reached end stop in fast-forward - holding at end");
  if (state.load() == HELD && item) {
    // Held, the stream stays in its last item: a rewind or a return to
    // normal play goes on from there, on the input that is still open.
    --current_item;
    item_npt -= item->get_duration();
    item_offset -= item->get_length();
  }
  return false;
}

void Stream::stop_reading(std::ostream& finish_log, const char* finish, std::ostream& hold_log, const char* hold) {
  // At normal speed the buffers play out; in trick play the stream holds.
  if (speed.load() == 1.0) {
    print_name(finish_log) << finish << "\n";
    played_out.store(false);
    change_state(PLAYING, FINISHING);
  } else {
    print_name(hold_log) << hold << "\n";
    change_state(PLAYING, HELD);
  }
}

bool Stream::refresh_playlist() {
  Torvex::Log::StreamSet log;
  if (playlist.items.empty()) return false;
  current_item = playlist.items.size() - 1;
  const std::string path = playlist.items[current_item].path;
  AssetInfo info;
  if (!services.lookup(playlist.id, info) || request.variant >= info.variants.size()) return false;
  // Only the playlist: the request's NPTs were placed on its time line
  // when the stream started.
  playlist = StreamWindow::of(info, request).playlist;
  print_name(log.detail) << " found new playlist, duration " << playlist.get_duration() << "\n";
  npt_shift = info.missing_before;
  playlist_changed();
  if (end_npt.load() >= 0) {
    const double e = end_npt.load() - npt_shift;
    print_name(log.detail) << " truncating new playlist to " << e << "\n";
    playlist.truncate(e);
  }
  item_npt = 0;
  item_offset = 0;
  pass_npt = 0;
  for (size_t i = 0; i < playlist.items.size(); ++i) {
    const PlaylistItem& item = playlist.items[i];
    item_npt += item.get_duration();
    item_offset += item.get_length();
    if (item.path == path) {
      current_item = i + 1;
      return current_item < playlist.items.size();
    }
  }
  current_item = playlist.items.size();
  log.error << "Can't resync to playlist - looking for asset " << path << "\n";
  return false;
}

}  // namespace Halvern::Streamer
