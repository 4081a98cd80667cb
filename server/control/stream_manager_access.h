#pragma once

#include "control/stream_access.h"

namespace Halvern::Streamer {

class StreamManager;

// Stream access through the server's stream manager, which also answers
// asset lookups through the server's directory.
// Thread contract: as StreamManager; holds no state of its own.
class StreamManagerAccess : public StreamAccess {
public:
  explicit StreamManagerAccess(StreamManager& stream_manager) : manager(stream_manager) {}

  bool start_stream(const StreamRequest& request, StreamResult& result) override;
  bool stop_stream(std::uint64_t id) override;
  PlayAnswer play(std::uint64_t id, const PlayRequest& request) override;
  bool keep_alive(std::uint64_t id) override;
  bool set_destinations(std::uint64_t id, const std::vector<Destination>& destinations) override;
  bool lock_stream(std::uint64_t id, bool wait) override;
  void unlock_stream(std::uint64_t id) override;
  double get_stream_position(std::uint64_t id) override;
  double get_stream_duration(std::uint64_t id) override;
  bool has_played_out(std::uint64_t id) override;
  bool ran_out(std::uint64_t id) override;
  bool lookup_asset(const std::string& asset_id, AssetInfo& info) override;
  bool find_asset(const std::string& asset_id, AssetInfo& info) override;
  bool get_stream_request(std::uint64_t id, StreamRequest& request) override;
  bool get_stream_status(std::uint64_t id, Torvex::XML::Element& parent) override;
  void get_status(Torvex::XML::Element& parent) override;

private:
  StreamManager& manager;
};

// Access to the server's own stream manager: the one the controllers that
// the factories build work on.
StreamAccess& server_stream_access();

}  // namespace Halvern::Streamer
