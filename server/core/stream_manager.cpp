#include "core/stream_manager.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "core/asset_info.h"
#include "core/group.h"
#include "core/input.h"
#include "core/input_probe.h"
#include "core/output.h"
#include "core/reaper_thread.h"
#include "core/registry_lookup.h"
#include "core/stream_host.h"
#include "core/stream_notification.h"
#include "core/stream_request.h"
#include "core/stream_result.h"
#include "core/stream_window.h"
#include "foundation/log/stream.h"
#include "foundation/misc/saturate.h"
#include "foundation/misc/secure_random.h"
#include "foundation/mt/cancel_guard.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

namespace {

// Seconds before the reaper tries again a stream its stuck thread still
// holds.
constexpr double REAPER_RETRY = 0.1;
// Streams the reaper takes off their threads together.
constexpr size_t REAPER_BATCH = 256;

std::string module_id(const Torvex::XML::Element& e) { return e.has_attr("id") ? e.get_attr("id") : e.name; }

// The first child of `parent_path` whose id matches.
Torvex::XML::Element* find_module_element(const Torvex::XML::Configuration& config, const char* parent_path,
                                          const std::string& wanted) {
  Torvex::XML::Element* parent = config.get_element(parent_path);
  if (!parent) return nullptr;
  for (Torvex::XML::Element* child : child_elements(*parent))
    if (module_id(*child) == wanted) return child;
  return nullptr;
}

StreamRefusal refusal_for(AdmissionResult admission) {
  switch (admission) {
    case AdmissionResult::ADMITTED: return StreamRefusal::NONE;
    case AdmissionResult::FORBIDDEN: return StreamRefusal::FORBIDDEN;
    case AdmissionResult::TOO_MANY_STREAMS: return StreamRefusal::TOO_MANY_STREAMS;
    case AdmissionResult::NOT_ENOUGH_BANDWIDTH: return StreamRefusal::NOT_ENOUGH_BANDWIDTH;
  }
  return StreamRefusal::FORBIDDEN;
}

}  // namespace

Torvex::Init::Registry<Input, Torvex::XML::Element&> StreamManager::input_registry;
Torvex::Init::Registry<Output, Torvex::XML::Element&> StreamManager::output_registry;

namespace {

// Starts run at once: enough to keep every processor busy while some wait
// for a stream thread or the disk.
std::size_t start_slots() { return std::max(4U, 2 * std::thread::hardware_concurrency()); }

}  // namespace

StreamManager::StreamManager(StreamHost& host_) : host(host_), start_gate(start_slots()) {}

StreamManager::~StreamManager() {
  shutdown();
  // Deletes what is still stranded, once no thread can send it.
  stop_groups();
}

std::vector<Group*> StreamManager::get_groups() const {
  std::vector<Group*> list;
  for (const auto& group : groups) list.push_back(group.get());
  return list;
}

const Torvex::XML::Configuration& StreamManager::config() { return host.config(); }

std::string StreamManager::controller_id(const StreamController* controller) { return host.controller_id(controller); }

bool StreamManager::lookup(const std::string& asset_id, AssetInfo& info) { return host.lookup(asset_id, info); }

bool StreamManager::find_asset(const std::string& asset_id, AssetInfo& info) { return host.find(asset_id, info); }

void StreamManager::notify(const StreamNotification& notification) { host.notify_controllers(notification); }

void StreamManager::want_service(uint64_t stream_id) {
  if (!requests.push(stream_id)) visit_all.store(true, std::memory_order_relaxed);
}

template <class F>
bool StreamManager::with_stream(uint64_t id, F fn) {
  Torvex::MT::RWLock::Reader guard(lock);
  Stream* stream = Table::lookup(id);
  if (!stream) return false;
  fn(*stream);
  return true;
}

void StreamManager::fail(StreamResult& result, StreamRefusal refusal) { result.refusal = refusal; }

bool StreamManager::start_stream(StreamRequest& request, StreamResult& result) {
  Torvex::Log::StreamSet log;
  AssetInfo info;
  if (!host.lookup(request.asset_id, info)) {
    fail(result, StreamRefusal::NOT_FOUND);
    return false;
  }
  if (request.variant >= info.variants.size()) {
    log.error << "No variant playlist " << request.variant << " available - only " << info.variants.size()
              << " returned\n";
    fail(result, StreamRefusal::NOT_FOUND);
    return false;
  }
  StreamWindow window = StreamWindow::of(info, request);
  Playlist& playlist = window.playlist;
  request.start_npt = window.start_npt;
  request.end_npt = window.end_npt;

  int index;
  {
    Torvex::MT::Mutex::Lock guard(index_mutex);
    index = ++stream_count;
  }
  const int rate = playlist.get_max_rate();
  if (const AdmissionResult admission = host.admit(index, request, rate); admission != AdmissionResult::ADMITTED) {
    log.error << "Stream " << index << " blocked by admission control\n";
    fail(result, refusal_for(admission));
    return false;
  }
  const auto refuse = [&] {
    fail(result, StreamRefusal::INTERNAL_ERROR);
    host.release(index, request, rate);
    return false;
  };

  // Ids are session handles for RTSP and HLS clients: not guessable.
  const uint64_t id = request.stream_id
                          ? request.stream_id
                          : (Torvex::Misc::secure_random_64() & ~0xffffULL) | (static_cast<uint64_t>(index) & 0xffff);
  if (with_stream(id, [](Stream&) {})) {
    log.error << "Duplicate stream ID " << std::hex << id << std::dec << " - failing stream\n";
    return refuse();
  }

  // Held until the stream has started (or failed to).
  std::optional<StartGate::Turn> turn(
      std::in_place, start_gate, request.destinations.empty() ? 0 : request.destinations.front().address.host.address);
  std::string group_id;
  std::unique_ptr<Output> output = create_output(request, index, group_id);
  if (!output) return refuse();
  Group* group = nullptr;
  for (const auto& g : groups)
    if (g->get_id() == group_id) {
      group = g.get();
      break;
    }
  if (!group) {
    log.error << "No group of ID " << group_id << " available\n";
    return refuse();
  }
  log.detail << "Assigning stream #" << index << " to group " << group_id << "\n";
  const bool on_connection = output->sends_on_connection();

  std::unique_ptr<Stream> stream;
  try {
    stream = std::make_unique<Stream>(*this, index, id, request, playlist, group, std::move(output));
  } catch (const std::bad_alloc&) {
    // Many streams starting at once may take more than the machine has.
    log.error << "Stream " << index << " has no memory for its buffers\n";
    return refuse();
  }
  stream->print_name(log.summary) << " starting, playing " << request.asset_id << "\n";
  if (!stream->start()) {
    stream->withdraw();
    refuse();
    // A listed asset whose file has gone is as unknown as an unlisted one.
    if (!playlist.missing_file().empty()) fail(result, StreamRefusal::NOT_FOUND);
    return false;
  }
  turn.reset();
  // Told only once the stream is in the table: a refused start leaves the
  // result's id and source unset.
  const Torvex::Net::EndPoint source = stream->get_source_address();
  {
    Torvex::MT::RWLock::Writer guard(lock);
    if (!closed.load() && !Table::lookup(id)) {
      Stream* entered = stream.release();
      Table::add(id, entered);
      // What it asked for before it was in the table was dropped.
      entered->renew_service_request();
    } else {
      // A server shutting down is as unavailable to a new stream as a full
      // one.
      const StreamRefusal refusal = closed.load() ? StreamRefusal::TOO_MANY_STREAMS : StreamRefusal::INTERNAL_ERROR;
      if (closed.load())
        log.error << "Stream " << index << " refused: the server is shutting down\n";
      else
        log.error << "Duplicate stream ID " << std::hex << id << std::dec << " - failing stream\n";
      if (!stream->withdraw()) {
        // Its stuck thread still holds it: the reaper (or, once the server
        // has shut down, the stream manager's last shut-down) deletes it and
        // gives its admission back once the thread lets go.
        to_reaper(std::move(stream));
        fail(result, refusal);
        return false;
      }
      refuse();
      fail(result, refusal);
      return false;
    }
  }
  result.stream_id = id;
  result.source = source;
  result.on_connection = on_connection;
  StreamNotification started;
  started.type = StreamNotification::STARTED;
  started.stream_id = id;
  host.notify_controllers(started);
  return true;
}

std::unique_ptr<Output> StreamManager::create_output(const StreamRequest& request, int index, std::string& group_id) {
  Torvex::XML::Element* element = find_module_element(host.config(), "outputs", request.output_id);
  std::unique_ptr<Output> output = element ? output_registry.create(element->name, *element) : nullptr;
  if (output && !output->is_valid()) output.reset();
  if (!output) {
    Torvex::Log::Error error;
    error << "No valid output found for stream " << index << ": ";
    if (element)
      error << "output '" << request.output_id << "' can't be used\n";
    else
      error << "no output '" << request.output_id << "' configured\n";
    return nullptr;
  }
  group_id = element->get_child("group").get_attr("id");
  return output;
}

std::unique_ptr<Input> StreamManager::open_input(const PlaylistItem& item) {
  Torvex::XML::Element* element = find_module_element(host.config(), "inputs", item.type);
  std::unique_ptr<Input> input = element ? input_registry.create(element->name, *element) : nullptr;
  if (!input) {
    Torvex::Log::Error error;
    error << "No valid input found for asset " << item.id << ", input type " << item.type << "\n";
    return nullptr;
  }
  if (!input->open(item)) {
    Torvex::Log::Error error;
    error << "Can't open input for asset " << item.id << ", " << item.path << "\n";
    return nullptr;
  }
  return input;
}

bool StreamManager::stop_stream(uint64_t id) {
  std::unique_ptr<Stream> stream(Table::release(id));
  if (!stream) {
    // Once shut down every stream has been stopped: a front end that stops
    // its own as it goes asks for nothing wrong.
    if (!closed.load()) {
      Torvex::Log::Error error;
      error << "Stream stop requested for unknown stream ID " << std::hex << id << "\n";
    }
    return false;
  }
  Torvex::Log::Detail detail;
  detail << "Queuing stream " << std::hex << id << " for reaping\n";
  to_reaper(std::move(stream));
  return true;
}

bool StreamManager::keep_alive(uint64_t id) { return Table::touch(id); }

PlayAnswer StreamManager::play(uint64_t id, const PlayRequest& request) {
  for (;;) {
    PlayFacts facts;
    if (!with_stream(id, [&](Stream& stream) { facts = stream.play_facts(); })) return PlayAnswer{};
    InputProbe probe(*this, facts);
    const PlayPlan plan = make_plan(facts, request, probe);
    std::optional<PlayAnswer> answer;
    const bool found = with_stream(id, [&](Stream& stream) {
      answer = stream.commit(plan);
      if (answer) Table::touch(id);
    });
    if (!found) return PlayAnswer{};
    if (answer) return *answer;
  }
}

bool StreamManager::play_stream(uint64_t id, double& speed, double& start, double& end) {
  return write_back(play(id, unchecked_play(speed, start, end)), speed, start, end);
}

bool StreamManager::lock_stream(uint64_t id, bool wait) {
  Stream* held = nullptr;
  with_stream(id, [&](Stream& stream) {
    stream.get_output_mutex().lock();
    Torvex::MT::Mutex::Lock guard(locked_mutex);
    locked[id] = &stream;
    held = &stream;
  });
  // Out of the table's lock, as it may wait for a slow reader; the stream
  // is not deleted while its output mutex is held.
  if (!held || held->clear_output_for_writer(wait) || wait) return true;
  unlock_stream(id);
  return false;
}

void StreamManager::unlock_stream(uint64_t id) {
  // The stream may have left the table since: it is found here, and it is
  // not deleted before its output mutex is free again.
  Torvex::MT::Mutex::Lock guard(locked_mutex);
  auto it = locked.find(id);
  if (it == locked.end()) return;
  Stream* stream = it->second;
  locked.erase(it);
  stream->get_output_mutex().unlock();
  // The reaper may be waiting to delete it.
  writer_left.store(true);
  reaper_work.notify();
}

double StreamManager::get_stream_duration(uint64_t id) {
  double d = -1;
  with_stream(id, [&](Stream& s) { d = s.get_duration(); });
  return d;
}

double StreamManager::get_stream_position(uint64_t id) {
  double p = -1;
  with_stream(id, [&](Stream& s) { p = s.get_position(); });
  return p;
}

bool StreamManager::has_played_out(uint64_t id) {
  bool out = false;
  with_stream(id, [&](Stream& s) { out = s.has_played_out(); });
  return out;
}

bool StreamManager::ran_out(uint64_t id) {
  bool out = false;
  with_stream(id, [&](Stream& s) { out = s.ran_out(); });
  return out;
}

bool StreamManager::get_stream_request(uint64_t id, StreamRequest& request) {
  return with_stream(id, [&](Stream& s) { request = s.get_request(); });
}

bool StreamManager::set_destinations(uint64_t id, const std::vector<Destination>& destinations) {
  return with_stream(id, [&](Stream& s) { s.set_destinations(destinations); });
}

bool StreamManager::add_destination(uint64_t id, const Destination& destination) {
  return with_stream(id, [&](Stream& s) { s.add_destination(destination); });
}

bool StreamManager::remove_destination(uint64_t id, const Destination& destination) {
  return with_stream(id, [&](Stream& s) { s.remove_destination(destination); });
}

bool StreamManager::sacrifice_stream_for(const Torvex::Net::IPAddress& address) {
  Torvex::MT::RWLock::Writer guard(lock);
  for (auto& [id, entry] : entries) {
    Stream* stream = entry.content.object;
    if (!stream || !stream->has_destination(address)) continue;
    Torvex::Log::Summary summary;
    stream->print_name(summary) << " sacrificed for IP " << address.get_dotted_quad() << "\n";
    stop_stream(id);
    return true;
  }
  Torvex::Log::Error error;
  error << "No streams found to sacrifice for IP " << address.get_dotted_quad() << "\n";
  return false;
}

void StreamManager::configure_groups() {
  for (Torvex::XML::Element* element : host.config().get_elements("groups/group"))
    groups.push_back(std::make_unique<Group>(*element, host.config(), host.realtime_scheduler(), host.clock()));
  if (!reaper) {
    reaper = std::make_unique<ReaperThread>(*this);
    if (!reaper->start()) {
      Torvex::Log::Error error;
      error << "Can't start the reaper thread\n";
      reaper.reset();
    }
  }
}

void StreamManager::check_modules() {
  // An unknown name makes nothing; it is left unread, and reported as such.
  if (Torvex::XML::Element* inputs = host.config().get_element("inputs"))
    for (Torvex::XML::Element* element : child_elements(*inputs)) input_registry.create(element->name, *element);
  if (Torvex::XML::Element* outputs = host.config().get_element("outputs"))
    for (Torvex::XML::Element* element : child_elements(*outputs))
      if (output_registry.create(element->name, *element)) element->get_child("group").get_attr("id");
  // Streams read these as they start; this counts them as used before then.
  host.config().get_value("streams/empty/@packet");
}

// ---- Service pass, time-outs, reaper, shut-down, status ----

void StreamManager::service() {
  main_thread.check("StreamManager::service");
  const Torvex::Time::Stamp now = host.clock().wall();
  const double clock_now = host.clock().monotonic();
  // Time-outs count in whole seconds.
  if (const auto second = static_cast<long long>(clock_now); second != tidied) {
    tidied = second;
    Table::tidy();
    if (passes_timed > 0) {
      Torvex::Log::Detail detail;
      detail << "Service passes since the last report: " << passes_timed << ", the longest " << longest_pass * 1000.0
             << " ms\n";
    }
    passes_timed = 0;
    longest_pass = 0.0;
  }
  // The streams carried over from the last pass first, those the budget
  // left out ahead of the others: they wait longest.
  due.swap(carried);
  carried.clear();
  for (unsigned long id; requests.pop(id);) due.push_back(id);
  if (visit_all.exchange(false, std::memory_order_relaxed) || clock_now >= next_visit_all) {
    next_visit_all = clock_now + VISIT_ALL_INTERVAL;
    Torvex::MT::RWLock::Reader guard(lock);
    for (const auto& [id, entry] : entries) due.push_back(id);
  }
  // The read lock is taken anew for each stream: a stream's service may read
  // megabytes of input, and a start or stop waiting for the write lock
  // should wait for one such read, not for a pass over the whole table.
  if (due.empty()) return;
  Torvex::Log::StreamSet log;
  std::uint64_t budget = read_budget;
  ++pass_number;
  for (const unsigned long id : due) {
    Torvex::MT::RWLock::Reader guard(lock);
    Stream* stream = Table::lookup(id);
    // A stream may be due twice: asked for and visited with all.
    if (!stream || !stream->first_visit(pass_number)) continue;
    // Taken before the pass, so that what the stream asks for meanwhile
    // gets a pass of its own.
    stream->take_service_request();
    const bool may_read = budget > 0;
    const Stream::Serviced done = stream->service(now, log, may_read);
    ++served_count;
    budget -= std::min(budget, done.read);
    if (done.again && stream->claim_service_request()) (may_read || done.read ? served : carried).push_back(id);
  }
  carried.insert(carried.end(), served.begin(), served.end());
  served.clear();
  due.clear();
  ++passes_timed;
  longest_pass = std::max(longest_pass, host.clock().monotonic() - clock_now);
}

bool StreamManager::expire(Stream* stream, time_t) {
  Torvex::Log::Error error;
  stream->print_name(error) << " timed out\n";
  to_reaper(std::unique_ptr<Stream>(Table::release(stream->get_id())));
  return false;
}

void StreamManager::configure_timeouts() {
  const Torvex::Time::Duration timeout(host.config().get_value("streams/keepalive/@timeout", "60"));
  const int seconds = Torvex::Misc::saturate_cast<int>(timeout.seconds());
  Table::set_timeout(seconds);
  Torvex::Log::Detail detail;
  detail << "Stream timeout is " << seconds << "s\n";
}

void StreamManager::to_reaper(std::unique_ptr<Stream> stream) {
  reaper_queue.put(std::move(stream));
  reaper_work.notify();
}

void StreamManager::reap() {
  const Torvex::Time::Clock& clock = host.clock();
  // Streams whose threads were stuck in a send and still served them wait
  // in reaping.held until it is time to try them again. The wait for such a
  // thread is remove_streams' own, under its group's lock; between tries
  // that lock is left to starting streams for a while, a pause that new
  // streams to reap, or the end, cut short. Streams whose claims are back,
  // on whose connection a controller still writes (to a client that may be
  // slow to take it), wait in reaping.released: each is deleted once its
  // writer is done, and the others are reaped meanwhile.
  double retry_at = 0.0;
  bool last = false;
  while (!last) {
    // Whatever has queued up is reaped together: each stream thread lets
    // go of all its streams with one switch, and every claim is given back
    // before any stream is deleted.
    const bool waiting = !reaping.held.empty() || !reaping.released.empty();
    if (waiting) {
      reaper_work.wait_until(clock, retry_at, [this] { return reaper_queue.poll() || writer_left.load(); });
      writer_left.store(false);
    }
    if (!waiting || reaper_queue.poll()) {
      for (std::unique_ptr<Stream> stream = reaper_queue.take();; stream = reaper_queue.take()) {
        if (!stream) {
          last = true;
          break;
        }
        reaping.batch.push_back(std::move(stream));
        if (reaping.batch.size() >= REAPER_BATCH || !reaper_queue.poll()) break;
      }
    }
    if (!reaping.held.empty() && (last || clock.monotonic() >= retry_at)) {
      std::move(reaping.held.begin(), reaping.held.end(), std::back_inserter(reaping.batch));
      reaping.held.clear();
    }
    reap_batch();
    {
      // A cancellation inside a destructor would end the process.
      Torvex::MT::CancelGuard whole;
      std::erase_if(reaping.released, [](const std::unique_ptr<Stream>& stream) { return !stream->writer_busy(); });
    }
    if (!waiting || clock.monotonic() >= retry_at) retry_at = clock.monotonic() + REAPER_RETRY;
  }
  // Those still held are shut-down's to delete once their threads let go;
  // these wait for their writers, whose waits are bounded.
  Torvex::MT::CancelGuard whole;
  reaping.released.clear();
}

std::vector<ScheduledStream*> StreamManager::remove_from_groups(const std::vector<Stream*>& streams) {
  std::map<Group*, std::vector<ScheduledStream*>> by_group;
  for (Stream* stream : streams) by_group[stream->get_group()].push_back(stream);
  std::vector<ScheduledStream*> held;
  for (auto& [group, members] : by_group) {
    std::vector<ScheduledStream*> still = group->remove_streams(members);
    held.insert(held.end(), still.begin(), still.end());
  }
  return held;
}

void StreamManager::reap_batch() {
  std::vector<Stream*> streams;
  for (const auto& stream : reaping.batch) {
    Torvex::Log::Detail detail;
    detail << "Reaper killing stream " << std::hex << stream->get_id() << "\n";
    streams.push_back(stream.get());
  }
  const std::vector<ScheduledStream*> stuck = remove_from_groups(streams);
  for (auto& stream : reaping.batch) {
    if (std::find(stuck.begin(), stuck.end(), stream.get()) != stuck.end() || !stream->stop()) {
      Torvex::Log::Error error;
      stream->print_name(error) << " still held by its stream thread\n";
      reaping.held.push_back(std::move(stream));
      continue;
    }
    // It sends no more and has left its thread: its claim is free now, and
    // given back once, whatever cancels this thread meanwhile.
    Torvex::MT::CancelGuard whole;
    host.release(stream->get_index(), stream->get_request(), stream->get_playlist().get_max_rate());
    reaping.released.push_back(std::move(stream));
  }
  reaping.batch.clear();
}

void StreamManager::shutdown() {
  std::vector<std::unique_ptr<Stream>> gone;
  {
    Torvex::MT::RWLock::Writer guard(lock);
    closed.store(true);
    std::vector<Stream*> streams;
    for (auto& [id, entry] : entries)
      if (entry.content.object) streams.push_back(entry.content.object);
    const std::vector<ScheduledStream*> held = remove_from_groups(streams);
    for (auto& [id, entry] : entries) {
      Stream* stream = entry.content.object;
      if (!stream) continue;
      // Stopped while still in the table, so that its "stopped" notification
      // can still be told what the stream was (its request).
      const bool let_go = stream->stop_removed(std::find(held.begin(), held.end(), stream) == held.end());
      entry.content.object = nullptr;
      // One whose stuck thread still uses it must outlive the table.
      if (let_go)
        gone.emplace_back(stream);
      else
        stranded.emplace_back(std::unique_ptr<Stream>(stream), false);
    }
    Table::clear();
  }
  // Deleted outside the table's lock: a stream waits for its output lock,
  // whose holder may be waiting for the table to look up another stream.
  gone.clear();
  if (reaper) {
    to_reaper(nullptr);
    // Bounded: a reaper stuck on a stream thread must not hold the process.
    // A cancelled one leaves its streams in `reaping`.
    if (!reaper->finish(reaper_wait)) {
      Torvex::Log::Error error;
      error << "Reaper did not finish its queue - cancelled it\n";
    }
    reaper.reset();
  }
  // What the reaper had not finished, and what was queued after its end.
  for (auto* streams : {&reaping.batch, &reaping.held})
    for (auto& stream : *streams)
      if (stream) stranded.emplace_back(std::move(stream), true);
  for (auto& stream : reaping.released)
    if (stream) stranded.emplace_back(std::move(stream), false);
  reaping = {};
  while (reaper_queue.poll())
    if (std::unique_ptr<Stream> stream = reaper_queue.take()) stranded.emplace_back(std::move(stream), true);
  retry_stranded();
}

void StreamManager::retry_stranded() {
  if (stranded.empty()) return;
  std::vector<Stream*> streams;
  for (const auto& [stream, release] : stranded) streams.push_back(stream.get());
  const std::vector<ScheduledStream*> held = remove_from_groups(streams);
  std::vector<std::pair<std::unique_ptr<Stream>, bool>> still;
  for (auto& [stream, release] : stranded) {
    if (!stream->stop_removed(std::find(held.begin(), held.end(), stream.get()) == held.end())) {
      Torvex::Log::Error error;
      stream->print_name(error) << " left undeleted on its stuck stream thread\n";
      still.emplace_back(std::move(stream), release);
      continue;
    }
    if (release) host.release(stream->get_index(), stream->get_request(), stream->get_playlist().get_max_rate());
    stream.reset();
  }
  stranded = std::move(still);
}

void StreamManager::stop_groups() {
  for (const auto& group : groups) group->stop();
  // Nothing sends the stranded streams now.
  retry_stranded();
}

bool StreamManager::writer_waiting() { return lock.writer_waiting(); }

time_t StreamManager::now() const { return static_cast<time_t>(host.clock().monotonic()); }

void StreamManager::get_status(Torvex::XML::Element& parent) {
  Torvex::XML::Element* streams = parent.add("hv:streams");
  Torvex::MT::RWLock::Reader guard(lock);
  for (auto& [id, entry] : entries)
    if (entry.content.object) entry.content.object->get_status(*streams);
}

bool StreamManager::get_stream_status(uint64_t id, Torvex::XML::Element& parent) {
  return with_stream(id, [&](Stream& s) { s.get_status(parent); });
}

}  // namespace Halvern::Streamer
