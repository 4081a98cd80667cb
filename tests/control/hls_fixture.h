#pragma once

// An HLS controller on 127.0.0.1 with a port the kernel picks, on a clock
// the test moves, against a stream table and a directory kept in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/fake_stream_access.h"
#include "control/hls_controller.h"
#include "control/http_fixture.h"
#include "foundation/text/numbers.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/wait.h"
#include "support/xml_text.h"

namespace HLSTest {

using namespace HTTPTest;
using ControlTest::FakeStreamAccess;
using Halvern::Streamer::AssetInfo;
using Halvern::Streamer::HLSController;
using Halvern::Streamer::Playlist;
using Halvern::Streamer::StreamNotification;
using TestSupport::wait_until;

// A variant of one file lasting `seconds` at `rate` bit/s.
inline Playlist variant(double seconds, int rate = 8000) {
  Playlist playlist;
  Halvern::Streamer::PlaylistItem item;
  item.rate = rate;
  item.length = static_cast<std::uint64_t>(seconds * rate / 8.0 + 0.5);
  playlist.items.push_back(item);
  return playlist;
}

inline AssetInfo asset_of(std::vector<Playlist> variants) {
  AssetInfo info;
  info.variants = std::move(variants);
  return info;
}

inline const Torvex::SSL::ClientDetails client_details{
    Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), 40000), ""};

// The session id a Set-Cookie header gives; 0 when none.
inline std::uint64_t cookie_session(const std::string& set_cookie) {
  if (set_cookie.rfind("session=", 0) != 0) return 0;
  return Torvex::Text::xtoi64(set_cookie.substr(8));
}

class HLSFixture : public ::testing::Test {
protected:
  void SetUp() override {
    access.assets["movie"] = asset_of({variant(60)});
    access.assets["multi"] = asset_of({variant(60, 1000000), variant(60, 2000000), variant(60, 3000000)});
  }
  void TearDown() override { controller.reset(); }

  // body: more elements; server: more attributes of the server element.
  void start(const std::string& body = "", const std::string& server = "") {
    config = TestSupport::parse_xml("<hls><server address=\"127.0.0.1\" port=\"" +
                                    std::to_string(TestSupport::free_port(SOCK_STREAM)) + "\" timeout=\"10\" " +
                                    server + "/>" + body + "</hls>");
    controller = std::make_unique<HLSController>(*config, access, nullptr, clock);
    ASSERT_NE(controller->fd, -1);
  }
  int port() const { return controller->listening_endpoint().port; }

  // A playlist answer got by calling the handler.
  Torvex::Web::HTTPMessage playlist(const std::string& asset, int variant = -1, std::uint64_t session = 0,
                                    const std::string& licence = "") {
    Torvex::Web::HTTPMessage response;
    response.code = 200;
    response.reason = "OK";
    EXPECT_TRUE(controller->write_playlist(session, asset, variant, licence, client_details, response));
    return response;
  }
  // A new session for the asset; its id.
  std::uint64_t new_session(const std::string& asset = "movie", int variant = -1) {
    return cookie_session(playlist(asset, variant).headers.get("Set-Cookie"));
  }

  // Plays that carried a segment out: a checked play that the stream
  // refused is made again unchecked, and only that one counts.
  std::size_t plays() {
    std::lock_guard<std::mutex> guard(access.mutex);
    return static_cast<std::size_t>(std::count_if(access.plays.begin(), access.plays.end(),
                                                  [](const FakeStreamAccess::PlayCall& p) { return !p.refused; }));
  }
  std::size_t starts() {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.started.size();
  }
  FakeStreamAccess::PlayCall last_play() {
    std::lock_guard<std::mutex> guard(access.mutex);
    const auto last = std::find_if(access.plays.rbegin(), access.plays.rend(),
                                   [](const FakeStreamAccess::PlayCall& p) { return !p.refused; });
    return last == access.plays.rend() ? FakeStreamAccess::PlayCall{} : *last;
  }
  // The descriptor the session's stream writes to now.
  int destination_fd(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.streams.at(id).request.destinations.at(0).fd;
  }

  // A segment request answered 200 whose stream now plays into the
  // connection; headers: more request header lines.
  void segment(RawClient& client, const std::string& query, std::uint64_t session, const std::string& headers = "") {
    const std::size_t before = plays();
    Head head =
        request_head(client, "GET /movie?" + query + " HTTP/1.1\r\nCookie: session=" + Torvex::Text::i64tox(session) +
                                 "\r\n" + headers + "\r\n");
    EXPECT_EQ(head.code, 200) << head.reason;
    EXPECT_EQ(head.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.get("Content-Type"), "video/MP2T");
    EXPECT_TRUE(wait_until([&] { return plays() > before; }));
  }
  // The end of the segment that streams into the client, as the stream's
  // output and the stream manager make it.
  void end_segment(RawClient& client, std::uint64_t session) {
    {
      // Stopped where it was told to end.
      std::lock_guard<std::mutex> guard(access.mutex);
      auto& stream = access.streams.at(session);
      if (stream.end >= 0) stream.position = stream.end;
    }
    write_all(destination_fd(session), "0\r\n\r\n");
    controller->notify({StreamNotification::ENDED, session});
    EXPECT_EQ(read_through(client, "0\r\n\r\n"), "0\r\n\r\n");
  }

  std::unique_ptr<Torvex::XML::Element> config;
  FakeStreamAccess access;
  TestSupport::FakeClock clock;
  std::unique_ptr<HLSController> controller;
};

}  // namespace HLSTest
