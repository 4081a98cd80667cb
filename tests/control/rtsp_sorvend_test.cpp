// The RTSP front end as clients see it: sorvend as a real process, ffmpeg and
// ffprobe as RTSP clients, and a raw socket for the exact replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "control/rtsp_fixture.h"
#include "support/command.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

// The sample lasts about three seconds.
constexpr double clip_seconds = 3.0;

class RTSPSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
    ASSERT_FALSE(sample.empty());
    port = TestSupport::free_port(SOCK_STREAM);
    server.start(TestSupport::SorvendProcess::foreground_config(config(sample)));
    ASSERT_TRUE(server.wait_for("Creating RTSP controller"));
    url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
    ASSERT_TRUE(TestSupport::wait_until_described(port, url));
  }

  virtual std::string config(const std::string& sample) {
    return TestSupport::rtsp_sorvend_config(server.dir(), port, sample);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
    }
  }

  // A stream set up and playing on the client's connection; its session id.
  std::string setup_and_play(RawClient& client, const std::string& transport, const std::string& play_headers = "") {
    auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    std::string session = reply.headers.get("session");
    reply =
        client.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n" + play_headers + "\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    return session;
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  int port = 0;
  std::string url;
};

TEST_F(RTSPSorvend, FfprobeReadsTheProgrammeOverUdpAndTcp) {
  for (std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    std::string out;
    int status =
        TestSupport::run_command("ffprobe -v error -rtsp_transport " + transport +
                                     " -show_entries format=duration:stream=codec_name -of default=nw=1 " + url,
                                 out);
    EXPECT_EQ(status, 0) << out << server.log();
    EXPECT_NE(out.find("codec_name=mpeg2video"), std::string::npos) << out;
    std::size_t at = out.find("duration=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NEAR(std::atof(out.c_str() + at + 9), clip_seconds, 0.2) << out;
  }
}

TEST_F(RTSPSorvend, FfmpegRecordsTheWholeProgrammeInterleaved) {
  std::string copy = server.dir() / "copy.ts";
  std::string out;
  EXPECT_EQ(
      TestSupport::run_command("ffmpeg -v error -rtsp_transport tcp -i " + url + " -c copy -f mpegts -y " + copy, out),
      0)
      << out;
  std::string probe;
  TestSupport::run_command("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + copy, probe);
  EXPECT_NEAR(std::atof(probe.c_str()), clip_seconds, 0.5) << probe << out;
}

TEST_F(RTSPSorvend, ErrorRepliesToARawClient) {
  struct Case {
    std::string request;
    int code;
  } cases[] = {
      {"SETUP " + url + " RTSP/1.0\r\nTransport: RTP/SAVP;unicast;client_port=5000\r\n\r\n", 461},
      {"SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000;destination=10.9.9.9\r\n\r\n", 403},
      {"PLAY " + url + " RTSP/1.0\r\nSession: 123456789abcdef\r\n\r\n", 454},
      {"SETUP rtsp://127.0.0.1/none RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n", 404},
      {"DESCRIBE rtsp://127.0.0.1/none RTSP/1.0\r\n\r\n", 404},
      {"DESCRIBE rtsp://127.0.0.1/..%2Fetc RTSP/1.0\r\n\r\n", 400},
      {"OPTIONS * RTSP/2.0\r\n\r\n", 505},
      {"RECORD " + url + " RTSP/1.0\r\n\r\n", 501},
  };
  RawClient client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(client.request(c.request).code, c.code);
  }
}

TEST_F(RTSPSorvend, SeekScaleTeardownAndAnnounce) {
  RawClient client(port);
  std::string session = setup_and_play(client, "RTP/AVP;unicast;client_port=5000-5001", "Range: npt=1-\r\n");
  auto reply = client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + session +
                              "\r\nRange: npt=0.5-\r\n"
                              "Scale: 2\r\n\r\n");
  EXPECT_EQ(reply.headers.get("range").rfind("npt=0.5-", 0), 0u) << reply.headers.get("range");
  // The sample has no index: the speed is not taken, and the answer says so.
  EXPECT_EQ(reply.headers.get("scale"), "1");
  reply = client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + session + "\r\nScale: 1\r\n\r\n");
  EXPECT_EQ(reply.code, 200);

  // Played to its end: ANNOUNCE on the SETUP connection, between the
  // replies to the keep-alives that a player sends meanwhile.
  Torvex::Web::HTTPMessage announce;
  for (int i = 0; i < 20 && announce.method.empty(); ++i) {
    client.send("GET_PARAMETER " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n");
    Torvex::Web::HTTPMessage message;
    while (client.read(message) && !message.method.empty()) announce = message;
    if (announce.method.empty()) usleep(500000);
  }
  EXPECT_EQ(announce.method, "ANNOUNCE");
  EXPECT_EQ(announce.headers.get("x-notice"), "2101 End-of-Stream Reached");
  EXPECT_EQ(announce.headers.get("session"), session.substr(0, session.find(';')));

  EXPECT_EQ(client.request("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n").code, 200);
  EXPECT_EQ(client.request("GET_PARAMETER " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n").code, 454);
}

TEST_F(RTSPSorvend, KeepAliveHoldsTheSessionAndALapsedOneTimesOut) {
  RawClient client(port);
  auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n");
  std::string session = reply.headers.get("session");
  std::string keep = "SET_PARAMETER " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(client.request(keep).code, 200);
    usleep(500000);
  }
  // Requests that name no session keep the connection from its idle
  // time-out, which is as long as the session's, but not the session.
  bool lapsed = false;
  for (int i = 0; i < 20 && !lapsed; ++i) {
    EXPECT_EQ(client.request("OPTIONS " + url + " RTSP/1.0\r\n\r\n").code, 200);
    lapsed = server.wait_for("timed out", 0.5);
  }
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(client.request(keep).code, 454);
}

// Without an index a seek estimates its byte offset from the rate, which
// lands inside a packet unless it is put back on one. ffmpeg seeks once it
// has probed the stream (PAUSE, then PLAY with a range).
TEST_F(RTSPSorvend, FfmpegRecordsAnEstimatedSeekThatDecodesWithoutError) {
  const std::string recording = server.dir() / "seek.ts";
  std::string out;
  EXPECT_EQ(TestSupport::run_command(
                "ffmpeg -v error -rtsp_transport tcp -ss 0.3 -i " + url + " -c copy -f mpegts -y " + recording, out),
            0);
  EXPECT_EQ(out, "");
  // The play from 0, then the seek, which fell inside a packet.
  EXPECT_GE(server.count("Estimating offset at "), 2);
  EXPECT_GE(server.count("Packet start at "), 1);
  EXPECT_EQ(TestSupport::run_command("ffmpeg -v error -i " + recording + " -f null -", out), 0);
  EXPECT_EQ(out, "");
}

// Some players (VLC) keep their session alive with OPTIONS alone.
TEST_F(RTSPSorvend, OptionsNamingTheSessionKeepItAlive) {
  RawClient client(port);
  auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n");
  const std::string session = reply.headers.get("session");
  // Twice the server's time-out of 3 s.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\nSession: " + session + "\r\n\r\n").code, 200);
    usleep(500000);
  }
  EXPECT_EQ(server.count("timed out"), 0);
  EXPECT_EQ(client.request("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n").code, 200);
}

TEST_F(RTSPSorvend, ClientThatDisconnectsMidStreamLeavesNothingRunning) {
  {
    RawClient client(port);
    setup_and_play(client, "RTP/AVP/TCP;unicast;interleaved=0-1");
    char data[4096];
    ASSERT_GT(::recv(client.fd, data, sizeof data, 0), 0);
  }
  EXPECT_TRUE(server.wait_for("Stopping stream on disconnect", 5));
  EXPECT_TRUE(server.wait_for("for reaping", 5));
  RawClient again(port);
  EXPECT_EQ(again.request("OPTIONS * RTSP/1.0\r\n\r\n").code, 200);
}

// The requests that once left streams behind or carried numbers out of
// range, sent raw: streams that play at SETUP and outlive a closed
// connection unless they write into it.
class RTSPSorvendReproducers : public RTSPSorvend {
protected:
  std::string config(const std::string& sample) override {
    // No ANNOUNCE either: a stream that ends at once would put one between
    // the replies.
    std::string text = RTSPSorvend::config(sample);
    const std::size_t from = text.find("<sessions>");
    const std::size_t to = text.find("</sessions>");
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos);
    if (from != std::string::npos && to != std::string::npos)
      text.replace(from, to - from, "<sessions><play immediate=\"yes\"/>");
    return text;
  }

  // Every stream started has left the table again.
  bool nothing_left() {
    return wait_until(
        [&] {
          return server.count(" for reaping") + server.count(" timed out") == server.count(" starting, playing ");
        },
        10);
  }
};

TEST_F(RTSPSorvendReproducers, AnswerCodesAndNoStreamLeftBehind) {
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
  struct Case {
    std::string request;
    int code;
    bool teardown;  // a session to end
  } cases[] = {
      // An error answered after the stream started used to leave it running.
      {"SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved\r\nRange: n\r\n\r\n", 501, false},
      {"SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0\r\nRange: n\r\n\r\n", 501, false},
      // A port where the chosen output needs a channel.
      {"SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;client_port=5000\r\n\r\n", 400, false},
      {"DESCRIBE " + base + "?start=-1e300&end=0 RTSP/1.0\r\n\r\n", 200, false},
      {"SETUP " + base + "?start=1e308#1e308 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n", 200,
       true},
      {"SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5002\r\n\r\n", 200, true},
  };
  RawClient client(port);
  std::vector<std::string> sessions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto reply = client.request(c.request);
    EXPECT_EQ(reply.code, c.code) << reply.reason;
    std::ostringstream text;
    reply.write(text, false);
    EXPECT_EQ(text.str().find("inf"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("nan"), std::string::npos) << text.str();
    if (c.teardown) sessions.push_back(reply.headers.get("session").substr(0, reply.headers.get("session").find(';')));
  }
  ASSERT_EQ(sessions.size(), 2u);
  auto reply = client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + sessions.back() + "\r\nScale: 1e300\r\n\r\n");
  EXPECT_EQ(reply.code, 200);
  reply = client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + sessions.front() + "\r\nRange: npt=1e308-\r\n\r\n");
  EXPECT_EQ(reply.headers.get("range").find("inf"), std::string::npos) << reply.headers.get("range");
  for (const std::string& session : sessions)
    client.request("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n");
  EXPECT_TRUE(nothing_left());

  // Media on the connection ends with it, whatever else the transport names.
  {
    RawClient leaving(port);
    reply = leaving.request("SETUP " + url +
                            " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;client_port=5000;"
                            "interleaved=0-1\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
  }
  EXPECT_TRUE(server.wait_for("Stopping stream on disconnect", 10));
  EXPECT_TRUE(nothing_left());
  EXPECT_EQ(server.errors().find("runtime error"), std::string::npos) << server.errors();
}

}  // namespace
