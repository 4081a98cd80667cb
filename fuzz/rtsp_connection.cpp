// The RTSP connection loop: the input is what one client sends on one
// connection, served by a controller over a stream table in memory. After
// the client has gone, no stream may be left that writes into its
// connection, no stream may be left with a channel or port that does not
// fit its output, and every number handed to the streams must be one
// they can use. Each input meets two controllers: one that keeps a
// session's UDP stream when its connection goes and one that tears every
// session down with it (where no stream at all may outlive it).
#include <netinet/in.h>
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
#include "control/rtsp_controller.h"
#include "core/asset_info.h"
#include "core/playlist.h"
#include "foundation/xml/parser.h"
#include "net/net/tcp_socket.h"
#include "support/play_client.h"
#include "support/tcp_pair.h"

namespace {

using namespace Halvern::Streamer;

// The output that writes into the client's connection.
constexpr const char* CONNECTION_OUTPUT = "interleaved";
constexpr int MAX_CHANNEL = 255;
constexpr int MAX_PORT = 65535;

std::string controller_xml(bool teardown) {
  return std::string(R"(<rtsp><server address="127.0.0.1" port="0" timeout="30"/>
    <transports>
      <map transport="RTP/AVP" output="rtp" score="2"/>
      <map transport="RTP/AVP/UDP" output="rtp" score="2"/>
      <map transport="MP2T/H2221/UDP" output="udp" score="1"/>
      <map transport="RTP/AVP/TCP" output=")") +
         CONNECTION_OUTPUT + R"(" score="1"/>
    </transports>
    <sessions><play immediate="true"/><timeout parameter="60"/><disconnect teardown=")" +
         (teardown ? "true" : "false") + R"("/></sessions>
    <describe>
      <response type="application/sdp">v=0
s=$asset at $rate_kbps kbit/s
a=length:$length
a=duration:$duration
c=IN IP4 $server_ip
</response>
      <response type="text/plain" asset="live*">plain $asset</response>
    </describe></rtsp>)";
}

Playlist movie_playlist() {
  Playlist playlist;
  PlaylistItem item;
  item.id = "movie.ts";
  item.type = "file";
  item.rate = 3750000;
  item.length = 468750ULL * 300;
  playlist.items.push_back(item);
  return playlist;
}

struct Harness {
  explicit Harness(bool teardown_) : teardown(teardown_) {
    std::ostringstream errors;
    Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE | Torvex::XML::Parser::FLAG_KEEP_WHITESPACE);
    parser.read_from(controller_xml(teardown));
    config.reset(parser.detach_root());
    controller = std::make_unique<RTSPController>(*config, access);
  }
  ~Harness() { controller.reset(); }

  void reset_streams() {
    ControlTest::FakeStreamAccess fresh;
    access.streams.clear();
    access.started.clear();
    access.stopped.clear();
    access.plays.clear();
    access.moves.clear();
    access.locked.clear();
    access.lock_calls.clear();
    access.next_id = fresh.next_id;
    AssetInfo movie;
    movie.variants.push_back(movie_playlist());
    movie.variants.push_back(movie_playlist());
    access.assets["movie"] = movie;
    AssetInfo live;
    live.variants.push_back(movie_playlist());
    live.variants[0].live = true;
    access.assets["live"] = live;
  }

  void check() {
    for (const StreamRequest& request : access.started)
      if (!std::isfinite(request.start_npt) || !std::isfinite(request.end_npt)) std::abort();
    // A stream may start before its output is known, but one left running
    // sends to a number that fits that output.
    for (const auto& [id, stream] : access.streams) {
      const int limit = stream.request.output_id == CONNECTION_OUTPUT ? MAX_CHANNEL : MAX_PORT;
      for (const Destination& destination : stream.request.destinations)
        if (destination.address.port < 0 || destination.address.port > limit) std::abort();
    }
    for (const auto& play : access.plays)
      if (!std::isfinite(play.speed) || !std::isfinite(play.start) || !std::isfinite(play.end)) std::abort();
    for (const auto& [id, stream] : access.streams)
      if (teardown || stream.request.output_id == CONNECTION_OUTPUT) std::abort();
    if (controller->session_count() != 0) std::abort();
  }

  bool teardown;
  ControlTest::FakeStreamAccess access;
  std::unique_ptr<Torvex::XML::Element> config;
  std::unique_ptr<RTSPController> controller;
};

void serve(Harness& harness, const std::string& bytes) {
  harness.reset_streams();
  harness.controller->request_size(bytes);
  TestSupport::TCPPair pair;
  std::thread client(FuzzSupport::play_client, pair.client, bytes);
  {
    Torvex::Net::TCPSocket connection(pair.release_server());
    harness.controller->process(connection, Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), 40000));
  }
  client.join();
  harness.controller->tick();
  harness.check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness keeping(false);
  static Harness tearing_down(true);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  serve(keeping, bytes);
  serve(tearing_down, bytes);
  return 0;
}
