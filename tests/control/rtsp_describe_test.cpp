/*
 * Calls the RTSP controller's DESCRIBE handler directly, without a client connection, and checks
 * the status, headers and body it fills in. The fixture starts a controller on three response
 * templates, then puts a movie and a live asset in its in-memory stream table. One helper turns a
 * URL and an optional Accept value into a request, and the tests compare the reply with figures
 * worked out from the one playlist the assets share.
 */
#include <gtest/gtest.h>

#include "control/rtsp_fixture.h"
#include "support/log_capture.h"

using Halvern::Streamer::Playlist;
using Halvern::Streamer::PlaylistItem;
using namespace RTSPTest;

namespace {

// 600 s at 3,750,000 bit/s in two files.
Playlist movie_playlist() {
  Playlist playlist;
  for (int i = 0; i < 2; ++i) {
    PlaylistItem item;
    item.path = "/assets/part" + std::to_string(i) + ".ts";
    // Bits a second, while length is in bytes: 3,750,000 / 8 = 468,750, times 300 s is 140,625,000
    // a file and 281,250,000 for both.
    item.rate = 3750000;
    item.length = 468750ULL * 300;
    playlist.items.push_back(item);
  }
  return playlist;
}

// Line breaks and indents count, as the parser keeps whitespace: the first template loses its
// common indent but keeps the two extra spaces before i=. In the second, the semicolon ends the
// name $asset and is dropped, the unknown $nothing stays as written, and $$ gives one dollar sign.
const char* const templates = R"(
  <describe>
    <response type="application/sdp" asset="news/*" crlf="true">
        v=0
        s=$asset
          i=indented
        a=range:npt=0-$duration
    </response>
    <response type="application/sdp">
v=0
s=$asset;x at $rate_kbps kbit/s $nothing $$5
a=length:$length
a=duration:$duration
c=IN IP4 $server_ip
</response>
    <response type="text/plain">plain $asset</response>
  </describe>)";

class RTSPDescribe : public RTSPFixture {
protected:
  void SetUp() override {
    start(controller_xml(templates));
    Halvern::Streamer::AssetInfo movie;
    movie.variants.push_back(movie_playlist());
    movie.variants.push_back(movie_playlist());
    access.assets["movie"] = movie;
    access.assets["News/today.ts"] = movie;
    Halvern::Streamer::AssetInfo live;
    live.variants.push_back(movie_playlist());
    live.variants[0].live = true;
    access.assets["live"] = live;
  }

  Torvex::Web::HTTPMessage describe(const std::string& url, const std::string& accept = "") {
    auto request = parse_request("DESCRIBE " + url + " RTSP/1.0\r\n" +
                                 (accept.empty() ? "" : "Accept: " + accept + "\r\n") + "\r\n");
    auto response = ok_response();
    Torvex::Net::EndPoint local(Torvex::Net::IPAddress("127.0.0.2"), 554);
    EXPECT_TRUE(controller->handle_describe(request, response, client_end, local));
    return response;
  }
};

// The first template that fits both asset and Accept wins, so a client that lists text/plain first
// still gets SDP. Accept types are compared as written: a q parameter or other letter case gives
// 415.
TEST_F(RTSPDescribe, TemplateIsChosenByConfigurationOrderThenType) {
  struct Case {
    const char* url;
    const char* accept;
    const char* type;  // "" when refused
    const char* body_start;
  } cases[] = {
      {"rtsp://h/movie", "", "application/sdp", "v=0\ns=moviex at"},
      {"rtsp://h/movie", "text/plain, application/sdp", "application/sdp", "v=0\ns=moviex at"},
      {"rtsp://h/movie", "text/plain", "text/plain", "plain movie"},
      {"rtsp://h/News/today.ts", "", "application/sdp", "v=0\r\ns=News/today.ts\r\n  i=indented\r\n"},
      {"rtsp://h/movie", "application/sdp;q=0.5", "", ""},
      {"rtsp://h/movie", "Application/SDP", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.accept);
    auto response = describe(c.url, c.accept);
    if (!*c.type) {
      EXPECT_EQ(response.code, 415);
      EXPECT_EQ(response.reason, "Unsupported Media Type");
      continue;
    }
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), c.type);
    EXPECT_EQ(response.body.rfind(c.body_start, 0), 0u) << response.body;
  }
}

// From 60 to 100 is 40 s, and 40 * 468,750 = 18,750,000 bytes. A live asset's duration is empty,
// and its length drops to 0 once a start is asked for.
TEST_F(RTSPDescribe, VariablesDescribeTheAskedWindow) {
  struct Case {
    const char* url;
    const char* duration;
    const char* length;
  } cases[] = {
      {"rtsp://h/movie", "600", "281250000"},
      {"rtsp://h/movie?start=60", "540", "253125000"},
      {"rtsp://h/movie?start=60&end=100", "40", "18750000"},
      {"rtsp://h/movie#10-20", "10", "4687500"},
      {"rtsp://h/live", "", "281250000"},
      {"rtsp://h/live?start=10", "", "0"},
      // Client numbers far out of range: finite and in range still.
      {"rtsp://h/movie?start=-1e300&end=0", "0", "0"},
      {"rtsp://h/movie?start=1e308#1e308", "-9.99999e+08", "0"},
      {"rtsp://h/movie?end=1e308", "600", "281250000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = describe(c.url);
    ASSERT_EQ(response.code, 200);
    // The newline ends the value, so an expected 60 would not match 600.
    EXPECT_NE(response.body.find(std::string("a=duration:") + c.duration + "\n"), std::string::npos) << response.body;
    EXPECT_NE(response.body.find(std::string("a=length:") + c.length + "\n"), std::string::npos) << response.body;
  }
  auto body = describe("rtsp://h/movie").body;
  EXPECT_NE(body.find("at 3750 kbit/s $nothing $5\n"), std::string::npos) << body;
  EXPECT_NE(body.find("c=IN IP4 127.0.0.2\n"), std::string::npos) << body;
  EXPECT_EQ(body.back(), '\n');
}

// Variants count from 0, so 1 is the last of the movie's two and 3 is refused.
TEST_F(RTSPDescribe, UnknownAssetOrVariantIsNotFound) {
  EXPECT_EQ(describe("rtsp://h/nothing").code, 404);
  EXPECT_EQ(describe("rtsp://h/movie?variant=1").code, 200);
  TestSupport::LogCapture log;
  auto response = describe("rtsp://h/movie?variant=3");
  EXPECT_EQ(response.code, 404);
  EXPECT_EQ(response.reason, "Not found");
  EXPECT_TRUE(log.contains("Variant 3 requested, only 2 available", 1));
  EXPECT_EQ(describe("rtsp://h/").code, 400);
}

}  // namespace
