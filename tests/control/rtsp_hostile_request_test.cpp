#include <gtest/gtest.h>

#include <string>

#include "control/rtsp_fixture.h"
#include "support/wait.h"

using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

class RTSPHostileRequest : public RTSPFixture {
protected:
  void SetUp() override { start(); }

  // Nothing a refused request could have left: no stream, no session, no
  // output lock.
  void expect_nothing_left() {
    EXPECT_TRUE(access.streams.empty());
    EXPECT_EQ(controller->session_count(), 0u);
    EXPECT_TRUE(wait_until([&] { return access.none_locked(); }));
  }
};

const std::string udp_setup_line = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";

TEST_F(RTSPHostileRequest, IsRefusedWithAnErrorReplyAndStartsNothing) {
  struct Case {
    std::string request;
    int code;
  } cases[] = {
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=256-257\r\n\r\n", 400},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=65536\r\n\r\n", 400},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=99999999999999999999\r\n\r\n", 400},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=-5000\r\n\r\n", 400},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;interleaved=-1\r\n\r\n", 400},
      // A number that does not fit the output its transport chose.
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;client_port=5000\r\n\r\n", 400},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;interleaved=3\r\n\r\n", 400},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;multicast;client_port=5000\r\n\r\n", 461},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;mode=record;client_port=5000\r\n\r\n", 461},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: ;;;,,,\r\n\r\n", 461},
      {"SETUP rtsp://h/movie RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000;destination=127.0.0.2\r\n\r\n",
       403},
      {"SETUP rtsp://h/a%00b RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP rtsp://h/a%0d%0aX-Injected:%201 RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP rtsp://h/a/../../etc/passwd RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP rtsp://h/%2e%2e/secret RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP rtsp://h/a%2f%2e%2e%2fb RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP rtsp://h/a%5c..%5cb RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP rtsp://h/ RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP * RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"SETUP movie RTSP/1.0\r\n" + udp_setup_line + "\r\n", 400},
      {"DESCRIBE rtsp://h/%00 RTSP/1.0\r\n\r\n", 400},
      {"DESCRIBE rtsp://h/.. RTSP/1.0\r\n\r\n", 400},
      {"PLAY rtsp://h/movie RTSP/1.0\r\nSession: ;timeout=60\r\n\r\n", 400},
      {"PLAY rtsp://h/movie RTSP/1.0\r\nSession: zz\r\n\r\n", 454},
      {"PLAY rtsp://h/movie RTSP/1.0\r\nSession: 0\r\n\r\n", 454},
      {"PLAY rtsp://h/movie RTSP/1.0\r\nSession: ffffffffffffffffffffffff\r\n\r\n", 454},
      {"TEARDOWN rtsp://h/movie RTSP/1.0\r\nSession: 1f2e3d4c5b6a7987\r\n\r\n", 454},
      {"PLAY rtsp://h/movie RTSP/2.0\r\nSession: 1\r\n\r\n", 505},
      {"SETUP rtsp://h/movie rtsp/1.0\r\n" + udp_setup_line + "\r\n", 505},
      {"SETUP rtsp://h/movie RTSP/1.0 extra\r\n" + udp_setup_line + "\r\n", 505},
      {"FLUSH rtsp://h/movie RTSP/1.0\r\n\r\n", 501},
  };
  RawClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')) + " | " + c.request.substr(c.request.find('\n') + 1, 80));
    auto reply = client.request(c.request);
    EXPECT_EQ(reply.code, c.code) << reply.reason;
    EXPECT_TRUE(reply.headers.get("x-injected").empty());
    expect_nothing_left();
  }
  // The connection is still in order after all of them.
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n").headers.get("cseq"), "9");
}

// Values the stream can take, whatever the client wrote.
TEST_F(RTSPHostileRequest, PlayValuesAreFiniteAndRepliesWellFormed) {
  struct Case {
    const char* headers;
    double speed, start, end;
    int code;  // a range that ends where it starts has nothing to play
  } cases[] = {
      {"Scale: nan\r\n", 0, -1, -1, 200},
      {"Scale: -inf\r\n", 0, -1, -1, 200},
      {"Scale: 1e999\r\n", 0, -1, -1, 200},
      {"Range: npt=1e999-1e999\r\n", 1, 0, 0, 457},
      {"Range: npt=1e300-1e300\r\n", 1, 1e9, 1e9, 457},
      {"Range: npt=-\r\n", 1, -1, -1, 200},
      {"Range: npt=now-now\r\n", 1, -1, -1, 200},
  };
  std::uint64_t id = access.add_stream();
  char session[32];
  std::snprintf(session, sizeof session, "%llx", static_cast<unsigned long long>(id));
  RawClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    access.plays.clear();
    auto reply = client.request(std::string("PLAY rtsp://h/movie RTSP/1.0\r\nSession: ") + session + "\r\n" +
                                c.headers + "\r\n");
    EXPECT_EQ(reply.code, c.code);
    ASSERT_EQ(access.plays.size(), 1u);
    EXPECT_EQ(access.plays[0].speed, c.speed);
    EXPECT_EQ(access.plays[0].start, c.start);
    EXPECT_EQ(access.plays[0].end, c.end);
  }
}

TEST_F(RTSPHostileRequest, LongAndRepeatedHeadersDoNotBreakTheConnection) {
  RawClient client(port());
  std::string many;
  for (int i = 0; i < 200; ++i) many += "Transport: RTP/AVP;multicast\r\n";
  auto reply = client.request("SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 4\r\n" + many + "\r\n");
  EXPECT_EQ(reply.code, 461);
  EXPECT_EQ(reply.headers.get("cseq"), "4");

  // Only the first CSeq is echoed back, once.
  reply = client.request("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nCSeq: 6\r\n\r\n");
  EXPECT_EQ(reply.headers.get("cseq"), "5");
  EXPECT_EQ(reply.headers.get_all_splitting("cseq").size(), 1u);

  reply = client.request("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: " + std::string(7000, 'a') + "\r\n\r\n");
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.headers.get("cseq"), "7");

  // Past the line and header limits a request cannot be read, nor can the
  // lines left of it: after a few of those in a row the client gets 400
  // and the connection closes. Other connections are served as ever.
  std::string too_many;
  for (int i = 0; i < 300; ++i) too_many += "X-Filler: " + std::to_string(i) + "\r\n";
  client.send("SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 8\r\n" + too_many + udp_setup_line + "\r\n");
  client.send("SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 9\r\nX-Long: " + std::string(20000, 'b') + "\r\n" +
              udp_setup_line + "\r\n");
  ASSERT_TRUE(client.read(reply));
  EXPECT_EQ(reply.code, 400);
  EXPECT_TRUE(client.closed_within(10000));
  RawClient next(port());
  reply = next.request("OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n");
  EXPECT_EQ(reply.headers.get("cseq"), "10");
  expect_nothing_left();
}

// A client that sends an interleaved SETUP and goes before reading the reply
// must not leave its stream behind: the stream would write to a descriptor
// that is about to be closed.
TEST_F(RTSPHostileRequest, InterleavedSetupFromAClientThatLeavesAtOnce) {
  for (int i = 0; i < 20; ++i) {
    RawClient client(port());
    client.send("SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    client.close();
  }
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.started.size() == 20 && access.streams.empty();
  }));
  EXPECT_TRUE(wait_until([&] { return controller->session_count() == 0; }));
}

}  // namespace
