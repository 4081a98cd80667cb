/*
 * Checks what SETUP decides: the transport, the asset, the time range and the status of each
 * refusal. The fixture's setup() helper passes a request to the controller and gives back the
 * response and session id, while `access` plays the stream manager: its refusal field turns a
 * start down, and started, streams and plays record what the controller asked for. A recurring
 * rule is that a SETUP answered with an error leaves no stream, no session id and no Session
 * header. The URL and Range parsers are static and are tested without a server.
 */
#include <gtest/gtest.h>

#include "control/rtsp_fixture.h"
#include "support/log_capture.h"

using Halvern::Streamer::RTSPController;
using namespace RTSPTest;

namespace {

class RTSPSetup : public RTSPFixture {
protected:
  void SetUp() override { start(); }
};

// One Transport header and what must come of it. The fields after `code` are compared only when it
// is 200; the other rows fill them with "" and 0.
struct TransportCase {
  const char* transport;
  int code;
  const char* output;  // chosen output when code is 200
  int port;            // destination port or channel
  bool on_connection = false;
};

TEST_F(RTSPSetup, ChoosesTheBestTransportAndStartsTheStream) {
  // 461 means that no spec in the header is acceptable, 400 that the chosen one lacks a usable
  // number, and 403 that the destination is refused. Ports 0 and 70000 and channel 256 are out of
  // range. RTP over UDP beats interleaved even when it stands second: "interleaved=2-3" followed
  // by "client_port=7000" gives rtp on 7000.
  const TransportCase cases[] = {
      {"RTP/AVP;unicast;client_port=5000-5001", 200, "rtp", 5000},
      {"RTP/AVP/UDP;unicast;client_port=5002-5003", 200, "rtp", 5002},
      {"MP2T/H2221/UDP;unicast;client_port=6000", 200, "udp", 6000},
      {"RTP/AVP/TCP;unicast;interleaved=0-1", 200, "interleaved", 0, true},
      // Equal scores: the spec met first stays; a higher score wins wherever it stands.
      {"MP2T/H2221/UDP;unicast;client_port=1, RTP/AVP/TCP;unicast;interleaved=2-3", 200, "udp", 1},
      // The number the stream gets is the one its output needs.
      {"RTP/AVP/TCP;unicast;client_port=5000;interleaved=4-5", 200, "interleaved", 4, true},
      {"RTP/AVP;unicast;interleaved=4-5;client_port=6000", 200, "rtp", 6000},
      {"RTP/AVP/TCP;unicast;client_port=5000", 400, "", 0},
      {"RTP/AVP/TCP;unicast;interleaved", 200, "interleaved", 1, true},  // a bare parameter reads as 1
      {"RTP/AVP;unicast;interleaved=4-5", 400, "", 0},
      {"RTP/AVP/TCP;unicast;client_port=5000;interleaved=256", 400, "", 0},
      {"RTP/AVP/TCP;unicast;interleaved=2-3,RTP/AVP;unicast;client_port=7000", 200, "rtp", 7000},
      {"RTP/AVP;unicast;client_port=5000;mode=play", 200, "rtp", 5000},
      {"RTP/AVP;unicast;client_port=5000;mode=\"PLAY\"", 200, "rtp", 5000},
      {"RTP/AVP;unicast;client_port=5000;mode=RECORD", 461, "", 0},
      {"RTP/AVP;client_port=5000", 461, "", 0},
      {"RTP/AVP;unicast=;client_port=5000", 461, "", 0},
      {"RTP/SAVP;unicast;client_port=5000", 461, "", 0},
      {"", 461, "", 0},
      {"RTP/AVP;unicast;client_port=0", 400, "", 0},
      {"RTP/AVP;unicast;client_port=x", 400, "", 0},
      {"RTP/AVP;unicast;client_port=70000", 400, "", 0},
      {"RTP/AVP/TCP;unicast;interleaved=256-257", 400, "", 0},
      {"RTP/AVP;unicast;client_port=5000;destination=127.0.0.1", 200, "rtp", 5000},
      {"RTP/AVP;unicast;client_port=5000;destination=10.1.2.3", 403, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    // The rows share one `access`, so its records are emptied to make the counts below speak of
    // this row alone.
    access.started.clear();
    access.streams.clear();
    // Starts at 0, the value that stands for no session, and must still be 0 after a refusal.
    std::uint64_t session = 0;
    auto response = setup(c.transport, "rtsp://h/movie", &session);
    EXPECT_EQ(response.code, c.code) << response.reason;
    if (c.code != 200) {
      // An output that the number does not fit is known once the stream
      // has started: it is stopped again.
      EXPECT_TRUE(access.streams.empty());
      EXPECT_EQ(session, 0u);
      EXPECT_EQ(response.headers.get("session"), "");
      continue;
    }
    ASSERT_EQ(access.started.size(), 1u);
    EXPECT_EQ(outcome.media_on_connection, c.on_connection);
    const StreamRequest request = access.stream(session).request;
    EXPECT_EQ(request.output_id, c.output);
    ASSERT_EQ(request.destinations.size(), 1u);
    EXPECT_EQ(request.destinations[0].address.port, c.port);
    EXPECT_EQ(request.destinations[0].address.host, client_end.host);
    EXPECT_EQ(request.destinations[0].fd, 77);
    EXPECT_EQ(request.asset_id, "movie");
    EXPECT_EQ(request.controller, controller.get());
    // The id answered must be the one that `access` handed out last.
    EXPECT_EQ(session, access.next_id - 1);
  }
}

TEST_F(RTSPSetup, ReplyCarriesSessionTransportAndRange) {
  std::uint64_t session = 0;
  // The Session header sent here names no session to reuse: the reply carries a newly made id, in
  // hex.
  auto response =
      setup("RTP/AVP;unicast;client_port=5000-5001", "rtsp://h/movie", &session, "Session: 1234\r\nRange: npt=30-\r\n");
  ASSERT_EQ(response.code, 200);
  EXPECT_EQ(response.headers.get("session"), "1f2e3d4c5b6a7988");
  EXPECT_EQ(session, 0x1f2e3d4c5b6a7988ULL);
  EXPECT_EQ(response.headers.get("transport"),
            "RTP/AVP;unicast;client_port=5000-5001;source=127.0.0.1;server_port=6970");
  // Without immediate play the Range of the request is not read.
  EXPECT_EQ(response.headers.get("range"), "npt=0-600");
  EXPECT_TRUE(access.plays.empty());

  // A negative duration means that the length isn't known, so the range in the reply is left open.
  access.new_duration = -1;
  response = setup("RTP/AVP;unicast;client_port=5000");
  EXPECT_EQ(response.headers.get("range"), "npt=0-");
}

TEST_F(RTSPSetup, EachRefusalOfTheStreamManagerHasItsStatus) {
  using Halvern::Streamer::StreamRefusal;
  const struct {
    StreamRefusal refusal;
    int code;
    const char* reason;
  } cases[] = {
      {StreamRefusal::NOT_FOUND, 404, "Not found"},
      {StreamRefusal::FORBIDDEN, 403, "Forbidden"},
      {StreamRefusal::TOO_MANY_STREAMS, 503, "Service Unavailable"},
      {StreamRefusal::NOT_ENOUGH_BANDWIDTH, 453, "Not Enough Bandwidth"},
      {StreamRefusal::INTERNAL_ERROR, 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    access.refusal = c.refusal;
    std::uint64_t session = 0;
    auto response = setup("RTP/AVP;unicast;client_port=5000", "rtsp://h/movie", &session);
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(session, 0u);
    EXPECT_EQ(response.headers.get("session"), "");
  }
}

TEST_F(RTSPSetup, TimeoutParameterAndImmediatePlay) {
  controller.reset();
  start(controller_xml(std::string(default_body) +
                       R"(<sessions><timeout parameter="60"/><play immediate="yes"/></sessions>)"));
  // Immediate play makes SETUP read the Range: play starts at 12 at normal speed, and the reply
  // fills the open end with the asset's length, giving 12-600. The timeout is added to the Session
  // header after a semicolon, so a client must cut the id there.
  auto response = setup("RTP/AVP;unicast;client_port=5000", "rtsp://h/movie", nullptr, "Range: npt=12-\r\n");
  ASSERT_EQ(response.code, 200);
  EXPECT_EQ(response.headers.get("session"), "1f2e3d4c5b6a7988;timeout=60");
  ASSERT_EQ(access.plays.size(), 1u);
  EXPECT_EQ(access.plays[0].speed, 1.0);
  EXPECT_EQ(access.plays[0].start, 12.0);
  EXPECT_EQ(response.headers.get("range"), "npt=12-600");
}

TEST_F(RTSPSetup, AnErrorAnswerLeavesNoStreamEvenWithImmediatePlay) {
  controller.reset();
  start(controller_xml(std::string(default_body) + R"(<sessions><play immediate="yes"/></sessions>)"));
  // The first two rows have a good transport and a Range that can't be used; the third has a good
  // Range but no channel for its interleaved output. All three must fail before any play is asked
  // for.
  const struct {
    const char* transport;
    const char* extra;
    int code;
  } cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", "Range: n\r\n", 501},
      {"RTP/AVP;unicast;client_port=5000", "Range: smpte=0-\r\n", 501},
      {"RTP/AVP/TCP;unicast;client_port=5000", "Range: npt=0-\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.extra);
    std::uint64_t session = 0;
    auto response = setup(c.transport, "rtsp://h/movie", &session, c.extra);
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(session, 0u);
    EXPECT_TRUE(access.streams.empty());
    EXPECT_TRUE(access.plays.empty());
  }
}

// Immediate play is worked out as a PLAY is: a range it refuses stops the
// stream it was to play, which has not moved, and no session is answered.
TEST_F(RTSPSetup, ImmediatePlayAnswersWhereTheDataStartOrIsRefused) {
  controller.reset();
  start(controller_xml(std::string(default_body) + R"(<sessions><play immediate="yes"/></sessions>)"));
  // The first range starts past the 600 s end of the asset, the second ends before it starts.
  for (const char* range : {"Range: npt=700-\r\n", "Range: npt=20-10\r\n"}) {
    SCOPED_TRACE(range);
    std::uint64_t session = 0;
    access.plays.clear();
    auto response = setup("RTP/AVP;unicast;client_port=5000", "rtsp://h/movie", &session, range);
    EXPECT_EQ(response.code, 457);
    EXPECT_EQ(session, 0u);
    // Nothing names the stream it stopped.
    EXPECT_EQ(response.headers.get("session"), "");
    EXPECT_EQ(response.headers.get("transport"), "");
    EXPECT_TRUE(access.streams.empty());
    // The range reads well, so the refusal comes from the play itself: it was asked for once, with
    // `checked` set. In the test above plays stays empty.
    ASSERT_EQ(access.plays.size(), 1u);
    EXPECT_TRUE(access.plays[0].checked);
  }
  auto response = setup("RTP/AVP;unicast;client_port=5000", "rtsp://h/movie", nullptr, "Range: npt=20-30\r\n");
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.headers.get("range"), "npt=20-30");
  // Only this stream is left, since the two refused ones were stopped.
  EXPECT_EQ(access.streams.size(), 1u);
}

TEST_F(RTSPSetup, AssetIdFromTheUrl) {
  // The path is decoded before it is checked: "a%2F..%2Fb" becomes "a/../b" and is refused for its
  // "..", as are a decoded NUL and newline. One trailing slash is dropped, and a plus sign stays a
  // plus, unlike in the query, where "2+min" reads as two minutes.
  struct Case {
    const char* url;
    const char* asset;  // "" when refused
    const char* reason;
  } cases[] = {
      {"rtsp://h:554/movies/a%20b.ts/", "movies/a b.ts", ""},
      {"rtsp://h/a+b", "a+b", ""},
      {"/plain", "plain", ""},
      {"rtsp://h/", "", "Bad request - no asset"},
      {"rtsp://h//", "", "Bad request - no asset"},
      {"rtsp://h", "", "Bad request - no asset"},
      {"rtsp://", "", "Bad request - bad URI"},
      {"movie", "", "Bad request - URL not absolute"},
      {"rtsp://h/a/../../etc/passwd", "", "Bad request - bad asset"},
      {"rtsp://h/a%2F..%2Fb", "", "Bad request - bad asset"},
      {"rtsp://h/a%00b", "", "Bad request - bad asset"},
      {"rtsp://h/a%0Ab", "", "Bad request - bad asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = parse_request(std::string("DESCRIBE ") + c.url + " RTSP/1.0\r\n\r\n");
    auto response = ok_response();
    // On a refusal get_asset returns an empty string and fills in the response itself; on success
    // it leaves the 200 alone.
    EXPECT_EQ(controller->get_asset(request, response), c.asset);
    if (*c.asset) {
      EXPECT_EQ(response.code, 200);
    } else {
      EXPECT_EQ(response.code, 400);
      EXPECT_EQ(response.reason, c.reason);
    }
  }
}

TEST(RTSPUrlParameters, QueryAndFragmentSetStartEndAndVariant) {
  // The query gives the window and the fragment counts from its start, but can't pass its end:
  // start=10&end=20 with #5-8 gives 10 + 5 = 15 and 10 + 8 = 18, while end=20 with #5-30 stops at
  // 20. An end of -1 means none was given, but an end left blank, as in "#5-", reads as 0. A
  // negative start is raised to 0 before the fragment is added, so start=-5#2 gives 2. Times are
  // held at 1e9, sums included.
  struct Case {
    const char* url;
    double start, end;
    std::uint32_t variant;
  } cases[] = {
      {"rtsp://h/a", 0, -1, 0},
      {"rtsp://h/a?start=10&end=20#5-8", 15, 18, 0},
      {"rtsp://h/a#5-", 5, 0, 0},
      {"rtsp://h/a#5", 5, -1, 0},
      {"rtsp://h/a?end=20#5-30", 5, 20, 0},
      {"rtsp://h/a?start=1:00&variant=2", 60, -1, 2},
      {"rtsp://h/a?start=&end=", 0, 0, 0},
      {"rtsp://h/a?start=2+min", 120, -1, 0},
      {"rtsp://h/a?variant=-1", 0, -1, 0xFFFFFFFFu},
      {"rtsp://h/a?start=1e308:0:0&end=1e308:0:0", 0, 0, 0},
      // Finite numbers past any end are held there, so their sums stay finite.
      {"rtsp://h/a?start=1e308#1e308", 1e9, -1, 0},
      {"rtsp://h/a?start=1e308#1e308-1e308", 1e9, 1e9, 0},
      {"rtsp://h/a?end=1e308#1e308-1e308", 1e9, 1e9, 0},
      {"rtsp://h/a?start=-1e300&end=0", 0, 0, 0},
      {"rtsp://h/a?start=-5#2", 2, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    StreamRequest request;
    RTSPController::parse_url_parameters(Torvex::Web::URL(c.url), request);
    EXPECT_DOUBLE_EQ(request.start_npt, c.start);
    EXPECT_DOUBLE_EQ(request.end_npt, c.end);
    EXPECT_EQ(request.variant, c.variant);
  }
}

TEST(RTSPRange, NptRangesAreReadOthersRefused) {
  // A bound of -1 is one that was not given, and "now" reads the same way. The type must stand
  // directly before the equals sign, so "npt = 10-" is refused as type "npt " with its space.
  // Start and end are not compared in the refused rows, and an empty `logged` means the log is not
  // searched for a line.
  struct Case {
    const char* header;  // null: no Range header
    bool ok;
    double start, end;
    const char* logged;
  } cases[] = {
      {nullptr, true, -1, -1, ""},
      {"npt=10-", true, 10, -1, "Got range 10--1"},
      {"npt=10", true, 10, -1, ""},
      {"npt=10-20.5", true, 10, 20.5, ""},
      {"npt=0:01:00-0:02:00", true, 60, 120, ""},
      {"npt=now-", true, -1, -1, ""},
      {"npt=-30", true, -1, 30, ""},
      {"npt=1e308:0:0-", true, 0, -1, ""},
      {"npt=1e300-1e308", true, 1e9, 1e9, ""},
      {"npt = 10-", false, 0, 0, "Unimplemented Range type: npt "},
      {"smpte=0-", false, 0, 0, "Unimplemented Range type: smpte"},
      {"npt", false, 0, 0, "Malformed Range: npt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    TestSupport::LogCapture log;
    auto request = parse_request(std::string("PLAY /a RTSP/1.0\r\n") +
                                 (c.header ? std::string("Range: ") + c.header + "\r\n" : "") + "\r\n");
    // 99 is in no row, so a bound that parse_range left unwritten would show up, even with no
    // Range header.
    double start = 99, end = 99;
    ASSERT_EQ(RTSPController::parse_range(request, start, end), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(start, c.start);
      EXPECT_DOUBLE_EQ(end, c.end);
      // A range with neither bound, whether from a missing header or from "npt=now-", must not be
      // logged as one that was received.
      if (start == -1 && end == -1) {
        EXPECT_FALSE(log.contains("Got range"));
      }
    }
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

}  // namespace
