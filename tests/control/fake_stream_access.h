#pragma once

// A stream table kept in memory behind StreamAccess, for driving the
// controllers' request handling without a server.

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/stream_access.h"
#include "core/play_plan.h"
#include "foundation/xml/element.h"

namespace ControlTest {

using Halvern::Streamer::AssetInfo;
using Halvern::Streamer::StreamRequest;
using Halvern::Streamer::StreamResult;

// Streams as the stream manager would keep them, with the play-request
// rules it applies to ends and positions.
class FakeStreamAccess : public Halvern::Streamer::StreamAccess {
public:
  struct Stream {
    StreamRequest request;
    double position = 0;
    double duration = 600;  // -1: live
    double setup_end = -1;  // end fixed at start, counted from the request's start
    double end = -1;
    double speed = 1;
    bool trick = true;        // its input builds trick-play frames
    double access_every = 0;  // seconds between its access points; 0 none (seeks land where asked)
    bool played_out = false;
    bool ran_out = false;
    int keep_alives = 0;
  };
  struct PlayCall {
    std::uint64_t id;
    double speed, start, end;
    bool checked;
    bool refused = false;  // checked, and the plan refused it
  };

  bool start_stream(const StreamRequest& request, StreamResult& result) override {
    std::lock_guard<std::mutex> guard(mutex);
    started.push_back(request);
    if (refusal != Halvern::Streamer::StreamRefusal::NONE) {
      result.refusal = refusal;
      return false;
    }
    // A requested id is taken as the stream manager takes it: refused while
    // a stream runs under it.
    if (request.stream_id && streams.count(request.stream_id)) {
      result.refusal = Halvern::Streamer::StreamRefusal::INTERNAL_ERROR;
      return false;
    }
    Stream stream;
    stream.request = request;
    stream.duration = new_duration;
    stream.access_every = new_access_every;
    if (request.end_npt >= 0) stream.setup_end = stream.end = request.end_npt - request.start_npt;
    result.stream_id = request.stream_id ? request.stream_id : next_id++;
    result.source = {Torvex::Net::IPAddress(INADDR_LOOPBACK), 6970};
    result.on_connection = connection_outputs.count(request.output_id) > 0;
    streams[result.stream_id] = stream;
    return true;
  }
  bool stop_stream(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    stopped.push_back(id);
    return streams.erase(id) > 0;
  }
  // Planned by the stream's own rules (make_plan) from the fake stream's
  // facts: one item of its duration, from 0, with access points every
  // `access_every` seconds.
  Halvern::Streamer::PlayAnswer play(std::uint64_t id, const Halvern::Streamer::PlayRequest& request) override {
    std::lock_guard<std::mutex> guard(mutex);
    plays.push_back({id, request.speed, request.start, request.end, request.checked});
    auto found = streams.find(id);
    if (found == streams.end()) return {};
    Stream& s = found->second;
    ++s.keep_alives;
    Probe probe(s);
    const Halvern::Streamer::PlayPlan plan = Halvern::Streamer::make_plan(facts(s), request, probe);
    if (plan.answer.outcome != Halvern::Streamer::PlayAnswer::Outcome::PLAYS) {
      plays.back().refused = request.checked;
      return plan.answer;
    }
    s.speed = plan.answer.speed;
    if (request.start >= 0) s.position = plan.answer.start;
    if (plan.sets_end) s.end = plan.end;
    return plan.answer;
  }
  bool keep_alive(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    ++found->second.keep_alives;
    return true;
  }
  bool set_destinations(std::uint64_t id, const std::vector<Halvern::Streamer::Destination>& list) override {
    std::lock_guard<std::mutex> guard(mutex);
    moves.push_back({id, list});
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    found->second.request.destinations = list;
    return true;
  }
  bool lock_stream(std::uint64_t id, bool wait) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++lock_calls[id];
    if (!wait && untaken.count(id)) return false;
    if (streams.count(id)) locked.insert(id);
    return true;
  }
  int locks_of(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    return lock_calls[id];
  }
  void unlock_stream(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    locked.erase(id);
  }
  double get_stream_position(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    return found == streams.end() ? -1 : found->second.position;
  }
  double get_stream_duration(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return -1;
    return found->second.end >= 0 ? found->second.end : found->second.duration;
  }
  bool lookup_asset(const std::string& asset_id, AssetInfo& info) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = assets.find(asset_id);
    if (found == assets.end()) return false;
    info = found->second;
    return true;
  }
  bool find_asset(const std::string& asset_id, AssetInfo& info) override { return lookup_asset(asset_id, info); }
  bool ran_out(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    return found != streams.end() && found->second.ran_out;
  }
  bool has_played_out(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    return found != streams.end() && found->second.played_out;
  }
  bool get_stream_request(std::uint64_t id, StreamRequest& request) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    request = found->second.request;
    return true;
  }
  // An "hv:stream" element with the id and speed: enough to tell streams apart.
  bool get_stream_status(std::uint64_t id, Torvex::XML::Element& parent) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    status_element(id, found->second, parent);
    return true;
  }
  void get_status(Torvex::XML::Element& parent) override {
    std::lock_guard<std::mutex> guard(mutex);
    Torvex::XML::Element* list = parent.add("hv:streams");
    for (const auto& [id, stream] : streams) status_element(id, stream, *list);
  }

  // A running stream as if some controller had started it.
  std::uint64_t add_stream(double duration = 600) {
    std::lock_guard<std::mutex> guard(mutex);
    Stream stream;
    stream.duration = duration;
    std::uint64_t id = next_id++;
    streams[id] = stream;
    return id;
  }
  // The lock is released by the thread that wrote under it, which may still
  // be on its way out when the client has read the reply.
  bool none_locked() {
    std::lock_guard<std::mutex> guard(mutex);
    return locked.empty();
  }
  bool running(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    return streams.count(id) > 0;
  }
  std::vector<std::uint64_t> stops() {
    std::lock_guard<std::mutex> guard(mutex);
    return stopped;
  }
  Stream stream(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    return streams[id];
  }

  // A fake stream as a plan sees it.
  static Halvern::Streamer::PlayFacts facts(const Stream& s) {
    Halvern::Streamer::PlayFacts f;
    f.name = "Stream fake";
    auto playlist = std::make_shared<Halvern::Streamer::Playlist>();
    playlist->live = s.duration < 0;
    Halvern::Streamer::PlaylistItem item;
    item.id = "movie";
    item.rate = 8000;
    item.length = static_cast<std::uint64_t>(std::max(s.duration, 0.0) * 1000);
    playlist->items.push_back(item);
    f.playlist = playlist;
    f.request_end = s.setup_end;
    f.end = s.end;
    f.requested_speed = s.speed;
    f.at = s.position;
    return f;
  }
  class Probe : public Halvern::Streamer::PlayProbe {
  public:
    explicit Probe(const Stream& stream) : s(stream) {}
    bool can_trick(std::size_t) override { return s.trick; }
    void land_start(std::size_t, double& f) override { f = access_point(f); }
    void land_end(std::size_t, double& f) override { f = access_point(f); }
    bool rewind_from(std::size_t, double f, int, double& picture) override {
      picture = s.access_every > 0 ? access_point(f) - s.access_every : f;
      return picture > 0 || (picture == 0 && s.access_every > 0);
    }

  private:
    // The first at or after f, within the data.
    double access_point(double f) const {
      if (s.access_every <= 0) return f;
      const double at = std::ceil(f / s.access_every) * s.access_every;
      return s.duration >= 0 ? std::min(at, s.duration) : at;
    }
    const Stream& s;
  };

  static void status_element(std::uint64_t id, const Stream& stream, Torvex::XML::Element& parent) {
    Torvex::XML::Element* element = parent.add("hv:stream");
    element->set_attr_hex("id", id);
    element->set_attr_real("speed", stream.speed);
  }

  std::mutex mutex;
  std::map<std::uint64_t, Stream> streams;
  std::vector<StreamRequest> started;
  std::vector<std::uint64_t> stopped;
  std::vector<PlayCall> plays;
  std::vector<std::pair<std::uint64_t, std::vector<Halvern::Streamer::Destination>>> moves;  // set_destinations calls
  std::set<std::uint64_t> locked;
  std::map<std::uint64_t, int> lock_calls;
  // Streams whose connection has not taken all its media: a lock that may
  // not wait for it is refused.
  std::set<std::uint64_t> untaken;
  std::map<std::string, AssetInfo> assets;
  std::uint64_t next_id = 0x1f2e3d4c5b6a7988ULL;
  double new_duration = 600;
  double new_access_every = 0;                              // of the streams started from now on
  std::set<std::string> connection_outputs{"interleaved"};  // outputs that write into the connection
  Halvern::Streamer::StreamRefusal refusal = Halvern::Streamer::StreamRefusal::NONE;  // refuse every start
};

}  // namespace ControlTest
