/*
 * Feeds a running RTSP server unreadable, unknown, half-sent and failing traffic, and checks its
 * answers together with the lines it logs. Each test calls start() before it opens a client,
 * because the client needs port(), and creates its LogCapture ahead of the traffic whose lines it
 * looks for. Totals that the server logs when a connection ends come at its own pace, so they are
 * polled with wait_until.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "control/rtsp_fixture.h"
#include "foundation/text/numbers.h"
#include "support/log_capture.h"
#include "support/loopback_connect.h"
#include "support/wait.h"

using Halvern::Streamer::StreamNotification;
using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

class RTSPRobustness : public RTSPFixture {};

TEST_F(RTSPRobustness, ThreeUnreadableRequestsInARowGet400AndTheConnectionCloses) {
  start();
  TestSupport::LogCapture log;
  RawClient client(port());
  // One unreadable line between good requests resets the count.
  client.send("junk\r\n\r\n");
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").code, 200);
  client.send("junk\r\n\r\n");
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n").code, 200);
  // These lines reach the limit with no good request between them. With the two single ones
  // before, the connection has sent five: the first is logged, the other four make the "4 x" in
  // the closing total.
  client.send("junk\r\nmore junk\r\nstill junk\r\n\r\n");
  Torvex::Web::HTTPMessage reply;
  ASSERT_TRUE(client.read(reply));
  EXPECT_EQ(reply.code, 400);
  EXPECT_EQ(reply.reason, "Bad Request");
  EXPECT_TRUE(client.closed_within(10000));
  // One line per kind for the connection; the rest counted when it closes.
  EXPECT_TRUE(wait_until([&] { return log.contains("error lines not logged: 4 x Corrupt HTTP message"); }));
  EXPECT_EQ(log.count("Corrupt HTTP message, but not EOF - ignoring", 1), 1);
}

TEST_F(RTSPRobustness, AConnectionLogsEachKindOfErrorOnce) {
  start();
  TestSupport::LogCapture log;
  {
    RawClient client(port());
    // Twenty 501s give one logged line and 19 for the total, which comes once the block ends and
    // the client closes. The 505 is another kind, so it gets its own line.
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(client.request("FOO * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n").code, 501);
    EXPECT_EQ(client.request("OPTIONS * RTSP/2.0\r\n\r\n").code, 505);
  }
  EXPECT_TRUE(wait_until([&] { return log.contains("error lines not logged: 19 x RTSP error: 501 Not Implemented"); }));
  EXPECT_EQ(log.count("RTSP error: 501", 1), 1);
  EXPECT_EQ(log.count("RTSP error: 505", 1), 1);
  // Another connection starts its own count.
  RawClient other(port());
  EXPECT_EQ(other.request("FOO * RTSP/1.0\r\n\r\n").code, 501);
  EXPECT_EQ(log.count("RTSP error: 501", 1), 2);
}

// A client from 127.0.0.`host` that sends part of a request.
int dribbler(int port, int host) {
  const int fd = TestSupport::connect_from(host, port);
  // The text stops inside the version, so the request stays unfinished. MSG_NOSIGNAL makes a send
  // to a closed peer fail instead of raising SIGPIPE, which would end the test program.
  if (fd >= 0) ::send(fd, "OPTIONS * RT", 12, MSG_NOSIGNAL);
  return fd;
}

TEST_F(RTSPRobustness, SlowClientsDoNotLockOutOthers) {
  start(controller_xml(default_body, "max-threads=\"2\" max-per-address=\"4\""));
  TestSupport::LogCapture log;
  std::vector<int> slow;
  for (int i = 0; i < 24; ++i) slow.push_back(dribbler(port(), 2 + i % 6));
  // Past the cap of its address: refused at once.
  const int refused = dribbler(port(), 2);
  for (int i = 0; i < 3; ++i) {
    RawClient client(port());
    EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").code, 200);
  }
  timeval limit{10, 0};
  ::setsockopt(refused, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Closed with its request unread: a reset, or an end for a slow peer.
  char byte;
  EXPECT_LE(::recv(refused, &byte, 1, 0), 0);
  EXPECT_TRUE(log.contains("refused a connection from 127.0.0.2"));
  for (int fd : slow) ::close(fd);
  ::close(refused);
}

TEST_F(RTSPRobustness, AFailedStreamEndsItsSession) {
  start();
  RawClient client(port());
  auto reply = client.request(
      "SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 1\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
  ASSERT_EQ(reply.code, 200);
  const std::string session = reply.headers.get("session");
  const std::uint64_t id = Torvex::Text::xtoi64(session);
  const std::string get_parameter = "GET_PARAMETER rtsp://h/movie RTSP/1.0\r\nSession: " + session + "\r\n\r\n";
  EXPECT_EQ(client.request(get_parameter).code, 200);

  controller->notify({StreamNotification::FAILED, id});
  // At once, before the stream has been stopped.
  EXPECT_EQ(client.request(get_parameter).code, 454);
  EXPECT_TRUE(access.running(id));
  // notify() has only made the session unusable; the stream runs on until tick() stops it.
  controller->tick();
  EXPECT_FALSE(access.running(id));
  EXPECT_EQ(client.request(get_parameter).code, 454);
  EXPECT_EQ(controller->session_count(), 0u);
}

}  // namespace
