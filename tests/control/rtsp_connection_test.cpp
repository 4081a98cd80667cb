/*
 * Drives an RTSP controller over real sockets and checks what a client sees at connection level:
 * reply headers, error answers, skipped input, pipelining, idle disconnection and the logging of
 * connections. Each test gets a running controller from the fixture before its body starts, and
 * talks to it through raw clients that connect to `port()`. Replies are compared either as bytes,
 * where the exact header layout matters, or parsed. Log captures are set up before the action
 * whose lines they must hold, and conditions that another thread brings about are polled rather
 * than read once.
 */
#include <gtest/gtest.h>

#include <regex>

#include "control/rtsp_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

class RTSPConnection : public RTSPFixture {
protected:
  void SetUp() override { start(); }
};

TEST_F(RTSPConnection, RepliesCarrySequenceServerAndDate) {
  RawClient client(port());
  ASSERT_TRUE(client.connected);
  // The reply's bytes as they came, up to the blank line.
  const auto raw_reply = [&](const std::string& request) {
    client.send(request);
    std::string raw;
    // One receive may bring only part of the head, so the pieces gather in `raw` until the blank
    // line is there. The receive doesn't block, which leaves the time limit to `wait_until`.
    EXPECT_TRUE(wait_until([&] {
      char buffer[2048];
      ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
      return raw.find("\r\n\r\n") != std::string::npos;
    })) << request;
    return raw;
  };
  std::string raw = raw_reply("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(raw.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: 0\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nCSeq: 7\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nServer: Halvern RTSP Server v3.1.6\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(std::regex_search(raw, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
      << raw;
  // The method list is long enough to be folded onto a continuation line.
  EXPECT_NE(raw.find("Public: GET_PARAMETER, SET_PARAMETER, PLAY, PAUSE, DESCRIBE, OPTIONS,"), std::string::npos);
  // The space after the line break is what makes this a continuation of the Public header rather
  // than a new one.
  EXPECT_NE(raw.find("\r\n SETUP, TEARDOWN\r\n"), std::string::npos) << raw;

  // A request without a sequence number gets none back, not an empty one.
  raw = raw_reply("OPTIONS * RTSP/1.0\r\n\r\n");
  EXPECT_EQ(raw.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << raw;
  EXPECT_EQ(raw.find("CSeq"), std::string::npos) << raw;
}

TEST_F(RTSPConnection, ProtocolErrorsAreAnsweredAndTheConnectionStays) {
  struct Case {
    const char* request;
    int code;
    const char* reason;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nCSeq: 2\r\n\r\n", 505, "RTSP Version not supported"},
      {"GET /movie HTTP/1.0\r\n\r\n", 505, "RTSP Version not supported"},
      {"options * RTSP/1.0\r\n\r\n", 501, "Not Implemented"},
      {"RECORD rtsp://h/a RTSP/1.0\r\n\r\n", 501, "Not Implemented"},
      {"PLAY rtsp://h/a RTSP/1.0\r\n\r\n", 400, "Bad request - no Session"},
      {"PLAY rtsp://h/a RTSP/1.0\r\nSession: 12ab\r\n\r\n", 454, "Session not found"},
      {"SETUP rtsp://h/a RTSP/1.0\r\n\r\n", 461, "Unsupported transport"},
      {"SETUP rtsp://h/a RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000;destination=10.0.0.9\r\n\r\n", 403,
       "Forbidden - destination is third party"},
      {"DESCRIBE rtsp://h/unknown RTSP/1.0\r\n\r\n", 404, "Not found"},
  };
  RawClient client(port());
  // One capture spans all the cases, and so does the connection: the second 505 and the second 501
  // must still find a count of 1, not 2.
  TestSupport::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = client.request(c.request);
    EXPECT_EQ(reply.version, "RTSP/1.0");
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.reason, c.reason);
    // Once per kind and connection: a repeat is only counted.
    EXPECT_EQ(log.count("RTSP error: " + std::to_string(c.code) + " " + c.reason, 1), 1);
  }
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\n\r\n").code, 200);
  // The refused SETUPs must not leave a session behind.
  EXPECT_EQ(controller->session_count(), 0u);
}

TEST_F(RTSPConnection, InterleavedFramesAndClientResponsesAreSkipped) {
  RawClient client(port());
  // The length is given because the frame holds a zero byte, at which a plain C string would end:
  // `$`, channel 1, the two length bytes 0 and 4, then four bytes of payload make 8. The literal
  // is split so that `abcd` isn't read as more hex digits of `\x04`.
  std::string frame(
      "$\x01\x00\x04"
      "abcd",
      8);
  client.send(frame + "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + frame);
  // CSeq 3 tells this reply from one wrongly made for the client's own response, which carried 1.
  auto reply = client.request("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.headers.get("cseq"), "3");
}

TEST_F(RTSPConnection, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(port());
  client.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  Torvex::Web::HTTPMessage first, second;
  ASSERT_TRUE(client.read(first));
  ASSERT_TRUE(client.read(second));
  EXPECT_EQ(first.headers.get("cseq"), "1");
  EXPECT_EQ(second.headers.get("cseq"), "2");
}

TEST_F(RTSPConnection, IdleClientIsDisconnectedAfterTheTimeout) {
  // `SetUp` has already started a controller with the default settings; it goes first, and
  // `port()` is read only after the new start.
  controller.reset();
  start(controller_xml(default_body, "timeout=\"1\""));
  RawClient client(port());
  TestSupport::LogCapture log;
  // Never sends a byte, so the timeout must also cover a connection without a first request.
  RawClient silent(port());
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\n\r\n").code, 200);
  EXPECT_TRUE(client.closed_within(5000));
  EXPECT_TRUE(silent.closed_within(5000));
  EXPECT_TRUE(wait_until([&] { return log.contains("disconnected", 2); }));
}

TEST_F(RTSPConnection, ListeningFailureLeavesAControllerThatServesNothing) {
  TestSupport::LogCapture log;
  // The fixture's controller is still listening on this port, which makes the second one's attempt
  // fail.
  auto taken = parse_xml("<rtsp><server address=\"127.0.0.1\" port=\"" + std::to_string(port()) + "\"/></rtsp>");
  Halvern::Streamer::RTSPController second(*taken, access);
  EXPECT_EQ(second.fd, -1);
  // With the system's reason: the port is taken.
  EXPECT_EQ(log.count("Can't open RTSP server on port " + std::to_string(port()) + ": Address already in use", 1), 1);
}

// A client's parentheses hold its hardware address; none are written when
// the ARP table has none (never on loopback).
TEST_F(RTSPConnection, AClientWithoutAHardwareAddressIsLoggedWithoutEmptyParentheses) {
  TestSupport::LogCapture log;
  RawClient client(port());
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\n\r\n").code, 200);
  std::string line;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& message : log.lines())
      if (message.text.find("received connection from 127.0.0.1:") != std::string::npos) line = message.text;
    return !line.empty();
  }));
  // The wait above has made sure that `line` was found; an empty one would pass this check without
  // proving anything.
  EXPECT_EQ(line.find("("), std::string::npos) << line;
}

}  // namespace
