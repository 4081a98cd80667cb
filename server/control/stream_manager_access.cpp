/*
 * Forwards stream control, status and asset calls to the stream manager, passing its answers back
 * as they are, so that callers need only the StreamAccess interface. Starting a stream is the one
 * call that does more than forward, since it works on a copy of the request. server_stream_access
 * hands out one shared instance bound to the server's manager.
 */
#include "control/stream_manager_access.h"

#include "core/server.h"
#include "core/stream_manager.h"
#include "core/stream_result.h"

namespace Halvern::Streamer {

bool StreamManagerAccess::start_stream(const StreamRequest& request, StreamResult& result) {
  // The manager adjusts the NPTs of the request it is given.
  StreamRequest copy = request;
  // The copy ends with this call, so the adjusted NPTs do not come back through `request`; the
  // caller learns the outcome from `result` and the return value.
  return manager.start_stream(copy, result);
}

bool StreamManagerAccess::stop_stream(std::uint64_t id) { return manager.stop_stream(id); }

PlayAnswer StreamManagerAccess::play(std::uint64_t id, const PlayRequest& request) { return manager.play(id, request); }

bool StreamManagerAccess::keep_alive(std::uint64_t id) { return manager.keep_alive(id); }

bool StreamManagerAccess::set_destinations(std::uint64_t id, const std::vector<Destination>& destinations) {
  return manager.set_destinations(id, destinations);
}

bool StreamManagerAccess::lock_stream(std::uint64_t id, bool wait) { return manager.lock_stream(id, wait); }

void StreamManagerAccess::unlock_stream(std::uint64_t id) { manager.unlock_stream(id); }

double StreamManagerAccess::get_stream_position(std::uint64_t id) { return manager.get_stream_position(id); }

double StreamManagerAccess::get_stream_duration(std::uint64_t id) { return manager.get_stream_duration(id); }

// Reaches the manager's lookup, while find_asset below reaches a separate manager call; keep each
// on its own.
bool StreamManagerAccess::lookup_asset(const std::string& asset_id, AssetInfo& info) {
  return manager.lookup(asset_id, info);
}

bool StreamManagerAccess::has_played_out(std::uint64_t id) { return manager.has_played_out(id); }

bool StreamManagerAccess::ran_out(std::uint64_t id) { return manager.ran_out(id); }

bool StreamManagerAccess::find_asset(const std::string& asset_id, AssetInfo& info) {
  return manager.find_asset(asset_id, info);
}

bool StreamManagerAccess::get_stream_request(std::uint64_t id, StreamRequest& request) {
  return manager.get_stream_request(id, request);
}

bool StreamManagerAccess::get_stream_status(std::uint64_t id, Torvex::XML::Element& parent) {
  return manager.get_stream_status(id, parent);
}

void StreamManagerAccess::get_status(Torvex::XML::Element& parent) { manager.get_status(parent); }

StreamAccess& server_stream_access() {
  // Built on the first call, which the language makes safe across threads, and shared by later
  // ones. It holds a reference, so the server's manager must outlive its use.
  static StreamManagerAccess access(server.stream_manager);
  return access;
}

}  // namespace Halvern::Streamer
