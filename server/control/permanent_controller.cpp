/*
 * Brings the running streams into line with the stream files at each reload, and keeps them alive
 * at each tick. A reload narrows a set of running ids while read_search and plan build a list of
 * starts, run_starts spreads that list over threads that call launch, and whatever is left in the
 * set is stopped. The `streams` map carries the stream ids and digests from one reload to the
 * next. Constructing the controller starts nothing; streams appear only once reload is called.
 */
#include "control/permanent_controller.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <sstream>

#include "control/stream_manager_access.h"
#include "core/asset_info.h"
#include "core/server.h"
#include "core/stream_request.h"
#include "core/stream_result.h"
#include "foundation/file/directory.h"
#include "foundation/file/path.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/md5.h"
#include "foundation/mt/cancel_guard.h"
#include "foundation/mt/thread.h"
#include "foundation/xml/configuration.h"
#include "net/net/end_point.h"
#include "net/net/ip_address.h"

namespace Halvern::Streamer {

namespace {
Torvex::Init::AutoRegister<StreamController, PermanentController, Torvex::XML::Element&> registration(
    &server.controller_registry, "permanent");

// More would only queue on the disk and the groups.
constexpr int MAX_START_THREADS = 64;

// A helper of a reload that takes starts until none is left.
class StartThread : public Torvex::MT::Thread {
public:
  explicit StartThread(std::function<void()> work_) : work(std::move(work_)) {}
  // Cancels while `work` and this class's run() still exist; by the time the base destructor runs,
  // both are gone.
  ~StartThread() override { cancel(); }
  void run() override { work(); }
  // Returns when the work has run out; a start is never cut short.
  void wait() { join(); }

private:
  std::function<void()> work;
};

}  // namespace

PermanentController::PermanentController(Torvex::XML::Element& configuration)
    : PermanentController(configuration, server_stream_access()) {}

PermanentController::PermanentController(Torvex::XML::Element& configuration, StreamAccess& stream_access)
    : StreamController(configuration), access(stream_access) {
  Torvex::Log::Summary log;
  log << "Creating permanent stream controller '" << get_id() << "'" << std::endl;
  start_threads = config_accessor.get_value_int("start/@threads", 8);
  // The message is written before the value is replaced, so it shows what was configured: 100 is
  // reported and becomes 64, 0 becomes 1.
  if (start_threads < 1 || start_threads > MAX_START_THREADS) {
    Torvex::Log::Error error;
    error << "Permanent stream controller '" << get_id() << "': start/@threads must be 1 to " << MAX_START_THREADS
          << ", not " << start_threads << " - using " << std::clamp(start_threads, 1, MAX_START_THREADS) << std::endl;
    start_threads = std::clamp(start_threads, 1, MAX_START_THREADS);
  }
}

std::map<std::string, PermanentController::PermanentStream> PermanentController::get_streams() const {
  Torvex::MT::Mutex::Lock guard(streams_mutex);
  return streams;
}

void PermanentController::tick() {
  // Works on a copy so the lock is free during the keep-alives. A reload may stop a stream
  // meanwhile; the result for its old id is ignored.
  std::map<std::string, PermanentStream> current = get_streams();
  for (auto& [permanent_id, stream] : current) access.keep_alive(stream.stream_id);
}

void PermanentController::reload() {
  Torvex::MT::Mutex::Lock reload_guard(reload_mutex);

  // Starts as every running id, and plan strikes those it finds listed. With a and b running and b
  // and c listed, a is left over and stopped, b is compared by digest, and c is started.
  std::set<std::string> not_seen;
  for (auto& [permanent_id, stream] : get_streams()) not_seen.insert(permanent_id);

  Starts starts;
  for (Torvex::XML::Element* search : config.get_children("search")) read_search(*search, not_seen, starts);
  run_starts(starts.list);

  Torvex::Log::Summary log;
  for (const std::string& permanent_id : not_seen) {
    log << "Permanent stream '" << permanent_id << "' has been deleted - stopping" << std::endl;
    std::uint64_t stream_id = 0;
    {
      Torvex::MT::Mutex::Lock guard(streams_mutex);
      auto it = streams.find(permanent_id);
      if (it == streams.end()) continue;
      // The id is taken out before the erase destroys the entry, and the entry goes before the
      // stop, so later ticks no longer keep this stream alive.
      stream_id = it->second.stream_id;
      streams.erase(it);
    }
    access.stop_stream(stream_id);
  }
}

void PermanentController::read_search(Torvex::XML::Element& search, std::set<std::string>& not_seen, Starts& starts) {
  Torvex::Log::StreamSet log;
  std::string directory = search.get_attr("directory");
  std::string pattern = search.get_attr("pattern", "*");

  Torvex::File::Path path(directory);
  if (!path.exists()) {
    log.error << "Permanent stream search directory '" << directory << "' does not exist - ignored" << std::endl;
    return;
  }
  if (!path.is_dir()) {
    log.error << "Permanent stream search directory '" << directory << "' is not a directory - ignored" << std::endl;
    return;
  }
  std::list<Torvex::File::Path> files;
  if (!Torvex::File::Directory(directory).inspect(files, pattern)) {
    log.error << "Can't read permanent stream search directory '" << directory << "' - ignored" << std::endl;
    return;
  }

  log.summary << "Reading permanent stream files from " << directory << std::endl;
  for (const Torvex::File::Path& file : files) {
    log.detail << "- " << file.str() << std::endl;
    Torvex::XML::Configuration streams_file(file.str(), log.error);
    if (!streams_file.read("streams")) {
      log.error << "File '" << file.str() << "' is not a <streams> file" << std::endl;
      // Only this file is skipped; the rest of the directory is still read.
      continue;
    }
    // A misspelt name would otherwise start a stream without what it names
    // (a "destinaton" sends nowhere), and say nothing.
    streams_file.track_reads();
    Torvex::XML::Element& root = streams_file.get_root();
    for (Torvex::XML::Element* stream : root.get_children("stream")) plan(*stream, file.str(), not_seen, starts);
    // Must come after the plan calls: a name counts as read only once plan has asked for it.
    streams_file.report_unread(log.error, "stream file " + file.str());
  }
}

void PermanentController::plan(Torvex::XML::Element& element, const std::string& file, std::set<std::string>& not_seen,
                               Starts& starts) {
  Torvex::Log::StreamSet log;
  Start start;
  start.source = file + " line " + std::to_string(element.line);
  std::string content = element.get_attr("content");
  start.permanent_id = element.get_attr("id");
  // Two elements with the same content and no id therefore share one id, and the later one wins.
  if (start.permanent_id.empty()) start.permanent_id = content;

  StreamRequest& request = start.request;
  request.controller = this;
  request.stream_id = 0;
  request.asset_id = content;
  request.variant = 0;
  request.output_id = element.get_attr("output");
  request.start_npt = 0;
  request.end_npt = -1;
  request.flags = 0;
  for (Torvex::XML::Element* child : element.get_children("destination")) {
    const std::string address = child->get_attr("address");
    Destination destination;
    destination.address = Torvex::Net::EndPoint(
        address.empty() ? Torvex::Net::IPAddress() : Torvex::Net::IPAddress(address), child->get_attr_int("port", 0));
    // A stream would run and reach no one there.
    if (!destination.address.host.valid() && start.refusal.empty())
      start.refusal = address.empty() ? "a destination has no address"
                                      : "destination " + Torvex::Net::IPAddress::why_unusable(address);
    // A refusal does not end the planning: the id must still be struck from not_seen, and launch
    // reports the reason.
    request.destinations.push_back(destination);
  }

  // Done before the digest is compared, so an unchanged stream is not taken for a deleted one.
  not_seen.erase(start.permanent_id);
  // Listed twice: the stream runs as listed last.
  if (auto earlier = starts.planned.find(start.permanent_id); earlier != starts.planned.end()) {
    // Marked rather than erased, because `planned` holds indexes into the list. For a, b, a the
    // first entry is dropped and `planned` ends as b at 1 and a at 2. If the later element matches
    // the running stream, no start remains for that id.
    starts.list[earlier->second].dropped = true;
    starts.planned.erase(earlier);
  }

  // The element and the asset's current playlists: a change to either
  // restarts the stream.
  std::string fingerprint = element.to_string();
  AssetInfo info;
  // If the lookup fails, the digest covers the element alone, so playlists that turn up by a later
  // reload change it and restart the stream.
  if (access.lookup_asset(content, info))
    for (Playlist& playlist : info.variants) fingerprint += playlist.str();
  start.digest = Torvex::Misc::MD5().sum(fingerprint);

  {
    Torvex::MT::Mutex::Lock guard(streams_mutex);
    auto it = streams.find(start.permanent_id);
    if (it != streams.end()) {
      if (it->second.digest == start.digest) {
        log.detail << "Permanent stream '" << start.permanent_id << "' hasn't changed - leaving alone" << std::endl;
        return;
      }
      start.replaces = it->second.stream_id;
    }
  }
  // The size before the push is the index the new entry will get; the id is used here before the
  // move empties it.
  starts.planned[start.permanent_id] = starts.list.size();
  starts.list.push_back(std::move(start));
}

void PermanentController::run_starts(std::vector<Start>& starts) {
  // The helpers work on this frame's list: it must outlive them.
  Torvex::MT::CancelGuard whole;
  // This shifts the entries, so the indexes in `planned` no longer hold afterwards. It also has to
  // precede the threads, which refer to entries in place.
  std::erase_if(starts, [](const Start& start) { return start.dropped; });
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic increment gives each index to one thread only, so no start is launched twice; a
    // thread leaves once its index is past the end.
    for (std::size_t i = next++; i < starts.size(); i = next++) launch(starts[i]);
  };
  // The count includes the calling thread, hence the loop from 1: with 8 threads allowed and 3
  // starts, two helpers are made. With no starts none are made, and work returns at once.
  const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(start_threads), starts.size());
  // Declared after `next` and `work`, so on leaving the function the threads are destroyed before
  // what they refer to.
  std::vector<std::unique_ptr<StartThread>> threads;
  for (std::size_t k = 1; k < helpers; ++k) {
    auto thread = std::make_unique<StartThread>(work);
    // Without it the others, this thread at least, do its share.
    if (!thread->start()) break;
    threads.push_back(std::move(thread));
  }
  work();
  for (auto& thread : threads) thread->wait();
}

// Runs on several threads at once, but each holds a different id, so they share only the `streams`
// map and lock it briefly for each change.
void PermanentController::launch(Start& start) {
  Torvex::Log::StreamSet log;
  const std::string& content = start.request.asset_id;
  if (start.replaces) {
    log.summary << "Permanent stream '" << start.permanent_id << "' has changed - stopping the old one" << std::endl;
    access.stop_stream(start.replaces);
    // Stopped, it is no longer this controller's, even if the new one fails.
    Torvex::MT::Mutex::Lock guard(streams_mutex);
    streams.erase(start.permanent_id);
  }

  log.summary << "Starting permanent stream " << start.permanent_id << " on " << content << std::endl;
  for (const Destination& destination : start.request.destinations)
    log.detail << " - destination " << destination.address.str() << " (" << start.request.output_id << ")" << std::endl;

  StreamResult result;
  // A start refused in planning never reaches start_stream, and its own text is logged instead of
  // result.refusal.
  if (!start.refusal.empty() || !access.start_stream(start.request, result)) {
    log.error << "Can't start permanent stream on " << content << ": "
              << (start.refusal.empty() ? refusal_reason(result.refusal) : start.refusal) << " (stream '"
              << start.permanent_id << "' of " << start.source << ", output '" << start.request.output_id << "')"
              << std::endl;
    // Nothing is recorded for a failed start, so the next reload finds no entry for the id and
    // tries again if it is still listed.
    return;
  }
  {
    // From here on ticks keep the stream alive, and the next reload compares against this digest.
    Torvex::MT::Mutex::Lock guard(streams_mutex);
    streams[start.permanent_id] = PermanentStream{result.stream_id, start.digest};
  }
  // Normal speed, with -1 for no seek and no set end, the same convention MH_StreamControl uses.
  double speed = 1.0, begin = -1, end = -1;
  access.play_stream(result.stream_id, speed, begin, end);
}

}  // namespace Halvern::Streamer
