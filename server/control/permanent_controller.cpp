#include "control/permanent_controller.h"

#include <list>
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
#include "foundation/xml/configuration.h"
#include "net/net/end_point.h"
#include "net/net/ip_address.h"

namespace Halvern::Streamer {

namespace {
Torvex::Init::AutoRegister<StreamController, PermanentController, Torvex::XML::Element&> registration(
    &server.controller_registry, "permanent");
}  // namespace

PermanentController::PermanentController(Torvex::XML::Element& configuration)
    : PermanentController(configuration, server_stream_access()) {}

PermanentController::PermanentController(Torvex::XML::Element& configuration, StreamAccess& stream_access)
    : StreamController(configuration), access(stream_access) {
  Torvex::Log::Summary log;
  log << "Creating permanent stream controller '" << get_id() << "'" << std::endl;
}

std::map<std::string, PermanentController::PermanentStream> PermanentController::get_streams() const {
  Torvex::MT::Mutex::Lock guard(streams_mutex);
  return streams;
}

void PermanentController::tick() {
  std::map<std::string, PermanentStream> current = get_streams();
  for (auto& [permanent_id, stream] : current) access.keep_alive(stream.stream_id);
}

void PermanentController::reload() {
  Torvex::MT::Mutex::Lock reload_guard(reload_mutex);

  std::set<std::string> not_seen;
  for (auto& [permanent_id, stream] : get_streams()) not_seen.insert(permanent_id);

  for (Torvex::XML::Element* search : config.get_children("search")) read_search(*search, not_seen);

  Torvex::Log::Summary log;
  for (const std::string& permanent_id : not_seen) {
    log << "Permanent stream '" << permanent_id << "' has been deleted - stopping" << std::endl;
    std::uint64_t stream_id = 0;
    {
      Torvex::MT::Mutex::Lock guard(streams_mutex);
      auto it = streams.find(permanent_id);
      if (it == streams.end()) continue;
      stream_id = it->second.stream_id;
      streams.erase(it);
    }
    access.stop_stream(stream_id);
  }
}

void PermanentController::read_search(Torvex::XML::Element& search, std::set<std::string>& not_seen) {
  Torvex::Log::StreamSet log;
  std::string directory = search.get_attr("directory");
  std::string pattern = search.get_attr("pattern", "*");

  Torvex::File::Path path(directory);
  if (!path.exists()) {
    log.error << "Permanent stream search directory '" << directory << "' does not exist - ignored" << std::endl;
    return;
  }
  if (!path.is_dir()) {
    log.error << "Permanent stream search directory '" << directory << "' is not a directory - ignored"
              << std::endl;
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
      continue;
    }
    Torvex::XML::Element& root = streams_file.get_root();
    for (Torvex::XML::Element* stream : root.get_children("stream")) start_stream(*stream, not_seen);
  }
}

void PermanentController::start_stream(Torvex::XML::Element& element, std::set<std::string>& not_seen) {
  Torvex::Log::StreamSet log;
  std::string output = element.get_attr("output");
  std::string content = element.get_attr("content");
  std::string permanent_id = element.get_attr("id");
  if (permanent_id.empty()) permanent_id = content;

  StreamRequest request;
  request.controller = this;
  request.stream_id = 0;
  request.asset_id = content;
  request.variant = 0;
  request.output_id = output;
  request.start_npt = 0;
  request.end_npt = -1;
  request.flags = 0;

  not_seen.erase(permanent_id);

  // The element and the asset's current playlists: a change to either
  // restarts the stream.
  std::string fingerprint = element.to_string();
  AssetInfo info;
  if (access.lookup_asset(content, info))
    for (Playlist& playlist : info.variants) fingerprint += playlist.str();
  std::string digest = Torvex::Misc::MD5().sum(fingerprint);

  bool known = false;
  PermanentStream old;
  {
    Torvex::MT::Mutex::Lock guard(streams_mutex);
    auto it = streams.find(permanent_id);
    if (it != streams.end()) {
      known = true;
      old = it->second;
    }
  }
  if (known) {
    if (old.digest == digest) {
      log.detail << "Permanent stream '" << permanent_id << "' hasn't changed - leaving alone" << std::endl;
      return;
    }
    log.summary << "Permanent stream '" << permanent_id << "' has changed - stopping the old one" << std::endl;
    access.stop_stream(old.stream_id);
  }

  log.summary << "Starting permanent stream " << permanent_id << " on " << content << std::endl;
  for (Torvex::XML::Element* child : element.get_children("destination")) {
    // An empty or unresolvable address stays the invalid address.
    std::string address = child->get_attr("address");
    Destination destination;
    destination.address = Torvex::Net::EndPoint(address.empty() ? Torvex::Net::IPAddress() : Torvex::Net::IPAddress(address),
                                                child->get_attr_int("port", 0));
    request.destinations.push_back(destination);
    log.detail << " - destination " << destination.address.str() << " (" << output << ")" << std::endl;
  }

  StreamResult result;
  if (!access.start_stream(request, result)) {
    log.error << "Can't start permanent stream on " << content << ": " << refusal_reason(result.refusal) << std::endl;
    return;
  }
  {
    Torvex::MT::Mutex::Lock guard(streams_mutex);
    streams[permanent_id] = PermanentStream{result.stream_id, digest};
  }
  double speed = 1.0, start = -1, end = -1;
  access.play_stream(result.stream_id, speed, start, end);
}

}  // namespace Halvern::Streamer
