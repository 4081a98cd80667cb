#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/asset_info.h"
#include "core/destination.h"
#include "core/play_plan.h"
#include "core/stream_request.h"
#include "core/stream_result.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// What a protocol front end asks of the stream manager and the asset
// directory, by stream id. Front ends reach streams only through this, so
// that their request handling can be driven without a running server.
// Thread contract: every operation may be called from any thread; each
// implementation does its own locking.
class StreamAccess {
public:
  virtual ~StreamAccess() = default;

  virtual bool start_stream(const StreamRequest& request, StreamResult& result) = 0;
  virtual bool stop_stream(std::uint64_t id) = 0;
  // Works a play out and carries it out unless it is refused (a checked
  // play that would send nothing asked for): see StreamManager::play.
  virtual PlayAnswer play(std::uint64_t id, const PlayRequest& request) = 0;
  // An unchecked play: it is always carried out, and the speed taken and
  // the start and end meant are written back; false for an unknown id.
  bool play_stream(std::uint64_t id, double& speed, double& start_npt, double& end_npt) {
    return write_back(play(id, unchecked_play(speed, start_npt, end_npt)), speed, start_npt, end_npt);
  }
  virtual bool keep_alive(std::uint64_t id) = 0;
  // Replaces the stream's destinations; false for an unknown id.
  virtual bool set_destinations(std::uint64_t id, const std::vector<Destination>& destinations) = 0;
  // Output lock of a stream, for a write on its connection: taken once
  // what the output has handed the connection has gone out, waiting for
  // that up to the output's send time-out; without wait, not at all: false
  // then, with nothing held, when some is left. unlock releases it also
  // after the stream was stopped, and ignores an id that is not locked.
  virtual bool lock_stream(std::uint64_t id, bool wait) = 0;
  virtual void unlock_stream(std::uint64_t id) = 0;
  virtual double get_stream_position(std::uint64_t id) = 0;  // -1: no such stream
  virtual double get_stream_duration(std::uint64_t id) = 0;  // -1: none or live
  // The stream has sent all it had up to its end and sends nothing more
  // until it is played again (or it failed); false for an unknown id.
  virtual bool has_played_out(std::uint64_t id) = 0;
  // The end the stream last reached was the end of its data, not an end it
  // was given; false for an unknown id.
  virtual bool ran_out(std::uint64_t id) = 0;
  virtual bool lookup_asset(const std::string& asset_id, AssetInfo& info) = 0;
  // As lookup_asset, for an id that may well be unknown: that is not
  // reported.
  virtual bool find_asset(const std::string& asset_id, AssetInfo& info) = 0;
  // The request the stream was started with; false once it left the table.
  virtual bool get_stream_request(std::uint64_t id, StreamRequest& request) = 0;
  // Appends the stream's "hv:stream" status element; false, appending
  // nothing, for an unknown id. Does not count as a use of the stream.
  virtual bool get_stream_status(std::uint64_t id, Torvex::XML::Element& parent) = 0;
  // Appends "hv:streams" with one "hv:stream" per stream, in id order.
  virtual void get_status(Torvex::XML::Element& parent) = 0;
};

}  // namespace Halvern::Streamer
