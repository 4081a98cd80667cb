/*
 * Follows an RTSP session through its life: named in a Session header, kept alive, torn down, cut
 * off by a disconnect, or announced when its stream ends. A session's id is its stream's id in
 * hex, so the tests move between the reply header and `access`, which holds the streams and
 * records stops, keep-alives and locks. Requests go through a RawClient or straight to a handler,
 * and stream events enter through controller->notify(). The server handles a closed connection in
 * its own time, so those results are polled with wait_until.
 */
#include <gtest/gtest.h>

#include "control/rtsp_fixture.h"
#include "foundation/text/numbers.h"
#include "foundation/text/transform.h"
#include "support/log_capture.h"
#include "support/wait.h"

using Halvern::Streamer::StreamNotification;
using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

const char* const udp_transport = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";
const char* const tcp_transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

class RTSPSession : public RTSPFixture {
protected:
  // Each test begins with a server on the default configuration. A test that needs another one
  // resets the controller first, then calls start() again with its own XML.
  void SetUp() override { start(); }

  // Returns the new stream's id, read back from the hex in the Session header. A refused SETUP is
  // recorded as a failure but doesn't end the calling test: gtest's ASSERT macros can't be used in
  // a function that returns a value.
  std::uint64_t setup_on(RawClient& client, const char* transport, const std::string& url = "rtsp://h/movie") {
    auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + transport + "\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    return Torvex::Text::xtoi64(reply.headers.get("session"));
  }
  static std::string hex(std::uint64_t id) { return Torvex::Text::i64tox(id); }
};

TEST_F(RTSPSession, SessionHeaderNamesALiveStream) {
  // The stream is added without a SETUP, so the 200 rows show that a session is looked up among
  // the streams and need not have been set up by this controller.
  std::uint64_t id = access.add_stream();
  struct Case {
    std::string header;  // "-" for none
    int code;
    const char* reason;
  } cases[] = {
      {hex(id), 200, "OK"},
      {hex(id) + ";timeout=60", 200, "OK"},
      {Torvex::Text::toupper(hex(id)), 200, "OK"},
      {"-", 400, "Bad request - no Session"},
      {"", 400, "Bad request - no Session"},
      {";timeout=60", 400, "Bad request - no Session"},
      {"zzzz", 454, "Session not found"},
      {hex(id + 1), 454, "Session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    int before = access.stream(id).keep_alives;
    auto request = parse_request("SET_PARAMETER rtsp://h/movie RTSP/1.0\r\n" +
                                 (c.header == "-" ? std::string() : "Session: " + c.header + "\r\n") + "\r\n");
    auto response = ok_response();
    EXPECT_TRUE(controller->handle_set_parameter(request, response, client_end));
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(response.reason, c.reason);
    // In this handler a request refused with 400 or 454 must leave the stream's count alone.
    EXPECT_EQ(access.stream(id).keep_alives, before + (c.code == 200 ? 1 : 0));
  }
}

TEST_F(RTSPSession, AnyRequestNamingALiveSessionRefreshesIt) {
  std::uint64_t id = access.add_stream();
  // The refresh depends on the Session header, not on the result: DESCRIBE and RECORD fail here
  // with 404 and 501 and still count as one keep-alive.
  struct Case {
    std::string request;
    int code;
    int keep_alives;
  } cases[] = {
      {"OPTIONS * RTSP/1.0\r\nSession: " + hex(id) + "\r\n", 200, 1},
      {"OPTIONS * RTSP/1.0\r\nSession: " + hex(id) + ";timeout=60\r\n", 200, 1},
      {"DESCRIBE rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n", 404, 1},
      {"RECORD rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n", 501, 1},
      // Once, not twice, for a request that names its session itself.
      {"GET_PARAMETER rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n", 200, 1},
      {"OPTIONS * RTSP/1.0\r\n", 200, 0},
      {"DESCRIBE rtsp://h/movie RTSP/1.0\r\n", 404, 0},
      // A session that OPTIONS names but that is gone is no error.
      {"OPTIONS * RTSP/1.0\r\nSession: " + hex(id + 1) + "\r\n", 200, 0},
      {"OPTIONS * RTSP/1.0\r\nSession: zzzz\r\n", 200, 0},
  };
  RawClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const int before = access.stream(id).keep_alives;
    // A row's text ends after its last header, so the CRLF added here is the blank line that ends
    // the request.
    EXPECT_EQ(client.request(c.request + "\r\n").code, c.code);
    EXPECT_EQ(access.stream(id).keep_alives, before + c.keep_alives);
  }
}

TEST_F(RTSPSession, TeardownStopsTheStreamAndForgetsTheSession) {
  RawClient client(port());
  std::uint64_t id = setup_on(client, udp_transport);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(controller->session_count(), 1u);
  // The SETUP reply itself went out with the new stream's output locked.
  EXPECT_EQ(access.locks_of(id), 1);
  auto reply = client.request("TEARDOWN rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n\r\n");
  EXPECT_EQ(reply.code, 200);
  EXPECT_FALSE(access.running(id));
  EXPECT_EQ(controller->session_count(), 0u);

  // The session is gone by now, so a second TEARDOWN gets 454 and must not ask for a second stop.
  reply = client.request("TEARDOWN rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n\r\n");
  EXPECT_EQ(reply.code, 454);
  EXPECT_EQ(access.stops().size(), 1u);
}

TEST_F(RTSPSession, DisconnectStopsOnlyWhatItMust) {
  struct Case {
    bool teardown_on_disconnect;
    const char* transport;
    bool stopped;
  } cases[] = {
      {false, udp_transport, false},
      {true, udp_transport, true},
      // Interleaved media goes into the closing connection itself.
      {false, tcp_transport, true},
      // Whatever else the transport names, the output decides.
      {false, "Transport: RTP/AVP/TCP;unicast;client_port=5000;interleaved=2\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.teardown_on_disconnect ? " with teardown" : ""));
    controller.reset();
    start(controller_xml(std::string(default_body) + "<sessions><disconnect teardown=\"" +
                         (c.teardown_on_disconnect ? "yes" : "no") + "\"/></sessions>"));
    std::uint64_t first, second;
    {
      // Leaving the block closes the connection. It holds two sessions, to show that the close
      // deals with both and not just with the latest.
      RawClient client(port());
      first = setup_on(client, c.transport);
      second = setup_on(client, c.transport);
    }
    // The sessions are forgotten in each row, even where the streams run on, so this count shows
    // that the close has been noticed.
    ASSERT_TRUE(wait_until([&] { return controller->session_count() == 0; }));
    // The streams are stopped after their sessions are forgotten.
    if (c.stopped) {
      EXPECT_TRUE(wait_until([&] { return !access.running(first) && !access.running(second); }));
    }
    EXPECT_EQ(access.running(first), !c.stopped);
    EXPECT_EQ(access.running(second), !c.stopped);
  }
}

TEST_F(RTSPSession, FailedSetupLeavesNoSession) {
  controller.reset();
  start(controller_xml(std::string(default_body) + "<sessions><disconnect teardown=\"yes\"/></sessions>"));
  // With teardown on, a disconnect stops the streams set up on that connection. A refused SETUP
  // must leave it none to stop.
  access.refusal = Halvern::Streamer::StreamRefusal::NOT_FOUND;
  {
    RawClient client(port());
    EXPECT_EQ(client.request(std::string("SETUP rtsp://h/x RTSP/1.0\r\n") + udp_transport + "\r\n").code, 404);
    EXPECT_EQ(controller->session_count(), 0u);
  }
  // Nothing marks the moment after which a stop can no longer come, so a good run waits out the
  // whole limit.
  EXPECT_FALSE(wait_until([&] { return !access.stops().empty(); }, 0.2));
}

TEST_F(RTSPSession, TeardownFromAnotherConnection) {
  controller.reset();
  start(controller_xml(std::string(default_body) + "<sessions><disconnect teardown=\"yes\"/></sessions>"));
  // Held by pointer so that the SETUP connection can be closed at a chosen moment, after the
  // TEARDOWN has gone in on the other one.
  auto setup_client = std::make_unique<RawClient>(port());
  std::uint64_t id = setup_on(*setup_client, udp_transport);
  RawClient other(port());
  EXPECT_EQ(other.request("TEARDOWN rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n\r\n").code, 200);
  EXPECT_EQ(controller->session_count(), 0u);
  setup_client.reset();
  // The SETUP connection still lists the id; its close finds no stream.
  ASSERT_TRUE(wait_until([&] { return access.stops().size() == 2; }));
  // stops() records requests, not results, so the second entry is the same id, asked for again by
  // the disconnect.
  EXPECT_EQ(access.stops()[1], id);
}

TEST_F(RTSPSession, StreamEndSendsAnnounceOnTheSetupConnection) {
  controller.reset();
  start(controller_xml(std::string(default_body) +
                       "<sessions><announce header=\"x-notice\" value=\"2101 End-of-Stream Reached\"/></sessions>"));
  RawClient client(port());
  std::uint64_t id = setup_on(client, udp_transport, "rtsp://h/movie?start=5");
  // Other types never announce.
  controller->notify({StreamNotification::STOPPED, id});
  controller->notify({StreamNotification::FAILED, id});
  // The end is still announced after a FAILED for the same session. Had one of the two
  // notifications before it been announced, that message would be the one read below.
  controller->notify({StreamNotification::ENDED, id});
  Torvex::Web::HTTPMessage announce;
  ASSERT_TRUE(client.read(announce));
  EXPECT_EQ(announce.method, "ANNOUNCE");
  EXPECT_EQ(announce.url.str(), "rtsp://h/movie?start=5");
  EXPECT_EQ(announce.version, "RTSP/1.0");
  EXPECT_EQ(announce.headers.get("cseq"), "1");
  EXPECT_EQ(announce.headers.get("session"), hex(id));
  EXPECT_EQ(announce.headers.get("x-notice"), "2101 End-of-Stream Reached");
  EXPECT_EQ(announce.headers.get("server"), "Halvern RTSP Server v3.1.6");
  // The client's answer is read and dropped; the next request is served.
  client.send("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  // CSeq 9 shows that this reply belongs to the OPTIONS and not to the answer sent before it.
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n").headers.get("cseq"), "9");
  EXPECT_TRUE(wait_until([&] { return access.none_locked(); }));
}

TEST_F(RTSPSession, NoAnnounceOnceTheSetupConnectionHasClosed) {
  controller.reset();
  start(controller_xml(std::string(default_body) + "<sessions><announce header=\"x-notice\" value=\"v\"/></sessions>"));
  std::uint64_t id;
  {
    RawClient client(port());
    id = setup_on(client, udp_transport);
  }
  ASSERT_TRUE(wait_until([&] { return controller->session_count() == 0; }));
  // Still running and still usable from another connection.
  RawClient other(port());
  EXPECT_EQ(other.request("PLAY rtsp://h/movie RTSP/1.0\r\nSession: " + hex(id) + "\r\n\r\n").code, 200);
  TestSupport::LogCapture log;
  controller->notify({StreamNotification::ENDED, id});
  EXPECT_FALSE(log.contains("ANNOUNCE"));
  // This connection has only played the session, so it must get nothing: poll returns 0 when 50 ms
  // pass without data.
  pollfd p{other.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
}

TEST_F(RTSPSession, NoAnnounceWithoutHeaderOrConnection) {
  RawClient client(port());
  std::uint64_t id = setup_on(client, udp_transport);
  TestSupport::LogCapture log;
  // The default configuration names no announce header, so the end is logged but nothing is sent,
  // though the SETUP connection is still open.
  controller->notify({StreamNotification::ENDED, id});
  EXPECT_TRUE(log.contains("RTSP stream end notification for stream ID " + hex(id)));
  EXPECT_FALSE(log.contains("Sending ANNOUNCE"));
  pollfd p{client.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);

  // Not an RTSP session at all: nothing, not even the log line.
  log.clear();
  controller->notify({StreamNotification::ENDED, access.add_stream()});
  EXPECT_FALSE(log.contains("RTSP stream end notification"));
}

TEST_F(RTSPSession, AnnounceToAClientThatDoesNotReadDoesNotWait) {
  controller.reset();
  start(controller_xml(std::string(default_body) + "<sessions><announce header=\"x-notice\" value=\"" +
                       std::string(900, 'v') + "\"/></sessions>"));
  RawClient client(port());
  std::uint64_t id = setup_on(client, udp_transport);
  int small = 4096;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TestSupport::LogCapture log;
  // Fill the connection until the server can send no more.
  for (int i = 0; i < 200 && !log.contains("Can't send ANNOUNCE"); ++i) {
    // Cleared only at the start of a round, so a failure logged in the last round is still there
    // for the check after the loop.
    log.clear();
    // Each message carries the 900-byte value, so a round offers at least 500 x 900 = 450,000
    // bytes. notify() runs on this thread: if it waited for the client to read, the test would
    // hang here.
    for (int j = 0; j < 500; ++j) controller->notify({StreamNotification::ENDED, id});
  }
  EXPECT_TRUE(log.contains("Can't send ANNOUNCE", 1));
  EXPECT_TRUE(wait_until([&] { return access.none_locked(); }));
}

}  // namespace
