// The HTTP Live Streaming request path: the input is what one client sends
// on one connection (playlists, segments with any session, seq and
// variant), served by a controller over a stream table in memory where
// every segment's stream ends as soon as it plays. After the client has
// gone and its sessions have been reaped, no session and no stream may be
// left, and every number handed to the streams must be one they can use.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "control/fake_stream_access.h"
#include "control/hls_controller.h"
#include "core/asset_info.h"
#include "core/playlist.h"
#include "foundation/time/clock.h"
#include "foundation/xml/parser.h"
#include "net/ssl/client_details.h"
#include "net/ssl/connection.h"
#include "net/ssl/tcp_server.h"
#include "net/ssl/tcp_socket.h"
#include "support/play_client.h"
#include "support/tcp_pair.h"

namespace {

using namespace Halvern::Streamer;

// Reaped at once once idle; no wait that a single connection could not end.
const char* const CONTROLLER_XML = R"(<hls><server address="127.0.0.1" port="0" timeout="30"/>
  <target duration="1"/><reap time="0"/><wait-idle time="0"/><send timeout="1"/>
  <playlist max-entries="1000"/></hls>)";

Playlist playlist_of(double seconds, bool live) {
  Playlist playlist;
  PlaylistItem item;
  item.id = "movie.ts";
  item.type = "file";
  item.rate = 3750000;
  item.length = static_cast<std::uint64_t>(seconds * item.rate / 8);
  playlist.items.push_back(item);
  playlist.live = live;
  return playlist;
}

// Segments end as soon as they are played, as a stream that has sent its
// interval would tell.
class EndingStreams : public ControlTest::FakeStreamAccess {
public:
  PlayAnswer play(std::uint64_t id, const PlayRequest& request) override {
    const PlayAnswer answer = FakeStreamAccess::play(id, request);
    const bool playing = answer.outcome == PlayAnswer::Outcome::PLAYS;
    if (playing) {
      std::lock_guard<std::mutex> guard(mutex);
      streams[id].position = answer.end;
    }
    if (playing && controller) controller->notify({StreamNotification::ENDED, id});
    return answer;
  }
  HLSController* controller = nullptr;
};

struct Harness {
  Harness() {
    std::ostringstream errors;
    Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE);
    parser.read_from(CONTROLLER_XML);
    config.reset(parser.detach_root());
    controller = std::make_unique<HLSController>(*config, access, nullptr, Torvex::Time::Clock::system());
    access.controller = controller.get();
  }
  ~Harness() {
    access.controller = nullptr;
    controller.reset();
  }

  void reset_streams() {
    access.streams.clear();
    access.started.clear();
    access.stopped.clear();
    access.plays.clear();
    access.moves.clear();
    access.assets.clear();
    access.assets["movie"].variants = {playlist_of(10, false)};
    access.assets["multi"].variants = {playlist_of(10, false), playlist_of(12, false), playlist_of(8, false)};
    access.assets["clip.ts"].variants = {playlist_of(3, false)};
    AssetInfo& live = access.assets["live"];
    live.variants = {playlist_of(60, true)};
    live.live = true;
  }

  void check() {
    for (const StreamRequest& request : access.started)
      if (!std::isfinite(request.start_npt) || !std::isfinite(request.end_npt)) std::abort();
    for (const auto& play : access.plays)
      if (!std::isfinite(play.speed) || !std::isfinite(play.start) || !std::isfinite(play.end)) std::abort();
    // Reaped: every session idle since its last segment ended.
    controller->tick();
    if (controller->session_count() != 0 || !access.streams.empty()) std::abort();
  }

  EndingStreams access;
  std::unique_ptr<Torvex::XML::Element> config;
  std::unique_ptr<HLSController> controller;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  harness.reset_streams();
  TestSupport::TCPPair pair;
  std::thread client(FuzzSupport::play_client, pair.client, bytes);
  {
    Torvex::SSL::TCPSocket connection(pair.release_server(), nullptr);
    Torvex::SSL::ClientDetails details{Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), 40000), ""};
    static_cast<Torvex::SSL::TCPServer&>(*harness.controller).process(connection, details);
  }
  client.join();
  harness.check();
  return 0;
}
