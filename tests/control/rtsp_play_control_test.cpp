/*
 * Calls the RTSP controller's handlers directly, feeding them parsed request text and checking
 * both the reply and what reached the stream access object. Each test starts with one stream of
 * duration 600, whose id goes into the Session header of its requests. Tests set the stream's
 * fields under the access mutex, call a handler, then read the recorded plays, stops or
 * keep-alives. Replies start from ok_response(), so an error code must come from the handler.
 */
#include <gtest/gtest.h>

#include "control/rtsp_fixture.h"
#include "foundation/text/numbers.h"

using namespace RTSPTest;

namespace {

class RTSPPlayControl : public RTSPFixture {
protected:
  // start() comes first, as the tests need the controller and stream access in place; the session
  // line can only be built once add_stream has returned the id.
  void SetUp() override {
    start();
    id = access.add_stream(600);
    session = "Session: " + Torvex::Text::i64tox(id) + "\r\n";
  }
  // Each header passed in must end with CRLF, because the blank line that closes the header block
  // is appended straight after. Content-Length is added only for a non-empty body.
  Torvex::Web::HTTPMessage request(const std::string& method, const std::string& headers,
                                   const std::string& body = "") {
    std::string length = body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return parse_request(method + " rtsp://h/movie RTSP/1.0\r\n" + headers + length + "\r\n" + body);
  }

  std::uint64_t id = 0;
  std::string session;
};

// A start or end of -1 in the recorded call means the request set none, which is also how "now"
// arrives. With an end of 40 fixed at set-up, a request for 30-60 still passes 60 down, yet the
// reply says 30-40. An unparsable or NaN Scale becomes speed 0, while a missing one becomes 1 and
// leaves Scale out of the reply.
TEST_F(RTSPPlayControl, PlayPassesRangeAndScaleAndAnswersWhatTookEffect) {
  struct Case {
    const char* headers;
    double setup_end;  // end fixed at set-up, -1 none
    double position;
    double speed, start, end;  // what play_stream is given
    const char* range;         // answered
    const char* scale;         // answered, "" for none
  } cases[] = {
      {"Range: npt=10-\r\nScale: 2\r\n", -1, 0, 2, 10, -1, "npt=10-600", "2"},
      {"", -1, 12.5, 1, -1, -1, "npt=12.5-600", ""},
      {"Range: npt=30-60\r\n", -1, 0, 1, 30, 60, "npt=30-60", ""},
      {"Range: npt=30-60\r\n", 40, 0, 1, 30, 60, "npt=30-40", ""},
      // A rewind's range runs down to where it stops.
      {"Scale: -4\r\n", -1, 100, -4, -1, -1, "npt=100-0", "-4"},
      {"Scale: 0.5\r\nRange: npt=now-\r\n", -1, 7, 0.5, -1, -1, "npt=7-600", "1"},
      {"Scale: fast\r\n", -1, 0, 0, -1, -1, "npt=0-600", "0"},
      {"Scale: nan\r\n", -1, 0, 0, -1, -1, "npt=0-600", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    {
      // The block releases the lock before the handler runs; std::mutex is not recursive, so
      // locking it again on this thread would be undefined.
      std::lock_guard<std::mutex> guard(access.mutex);
      auto& s = access.streams[id];
      s.setup_end = s.end = c.setup_end;
      s.position = c.position;
      s.speed = 1;
      // Cleared so that the size check below counts this row's call alone.
      access.plays.clear();
    }
    auto response = ok_response();
    EXPECT_TRUE(controller->handle_play(request("PLAY", session + c.headers), response, client_end));
    EXPECT_EQ(response.code, 200);
    // ASSERT stops the test here, since the lines below index plays[0].
    ASSERT_EQ(access.plays.size(), 1u);
    EXPECT_EQ(access.plays[0].id, id);
    EXPECT_DOUBLE_EQ(access.plays[0].speed, c.speed);
    EXPECT_DOUBLE_EQ(access.plays[0].start, c.start);
    EXPECT_DOUBLE_EQ(access.plays[0].end, c.end);
    EXPECT_TRUE(access.plays[0].checked);
    EXPECT_EQ(response.headers.get("range"), c.range);
    EXPECT_EQ(response.headers.get("scale"), c.scale);
  }
}

// The reply's Scale is the speed the stream takes, not the one asked for,
// and its Range where the data start and stop: at the access points a
// seek and an end land on, running down for a rewind. A play after which
// nothing asked for would be sent is refused, and the stream is left as it
// was; the next play that can be made plays.
TEST_F(RTSPPlayControl, PlayAnswersWhatFollowsAndRefusesWhatCannotBePlayed) {
  {
    std::lock_guard<std::mutex> guard(access.mutex);
    access.streams[id].trick = false;
    access.streams[id].speed = 0;
  }
  auto response = ok_response();
  EXPECT_TRUE(controller->handle_play(request("PLAY", session + "Scale: 4\r\n"), response, client_end));
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.headers.get("scale"), "1");

  // With access points every 0.5, a forward 1.2-3.2 moves up at both ends to 1.5-3.5. A rewind
  // from 12 starts at 11.5, the point before it, so one from 0 has nothing to send, while one from
  // 0.2 still has the point at 0. A range that is empty, starts at or past 600, or runs against
  // the direction of play is refused.
  const struct {
    const char* headers;
    const char* range;  // answered; "" refused with 457
    const char* scale;
  } cases[] = {
      {"Range: npt=600-\r\n", "", ""},
      {"Range: npt=700-800\r\n", "", ""},
      {"Range: npt=30-20\r\n", "", ""},
      {"Range: npt=5-5\r\n", "", ""},
      {"Range: npt=1.2-3.2\r\n", "npt=1.5-3.5", ""},
      {"Scale: -2\r\nRange: npt=12-0\r\n", "npt=11.5-0", "-2"},
      {"Scale: -2\r\nRange: npt=12-20\r\n", "", ""},
      {"Scale: -2\r\nRange: npt=0-\r\n", "", ""},
      {"Scale: -2\r\nRange: npt=0.2-\r\n", "npt=0-0", "-2"},
  };
  {
    std::lock_guard<std::mutex> guard(access.mutex);
    access.streams[id].trick = true;
    access.streams[id].access_every = 0.5;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // A copy, not a reference, so it keeps the state from before the request. Rows share the
    // stream without a reset, which lets a good row follow refused ones.
    const auto before = access.stream(id);
    response = ok_response();
    EXPECT_TRUE(controller->handle_play(request("PLAY", session + c.headers), response, client_end));
    if (!*c.range) {
      EXPECT_EQ(response.code, 457);
      EXPECT_EQ(response.reason, "Invalid Range");
      EXPECT_EQ(response.headers.get("range"), "");
      const auto after = access.stream(id);
      EXPECT_EQ(after.position, before.position);
      EXPECT_EQ(after.speed, before.speed);
      EXPECT_EQ(after.end, before.end);
      continue;
    }
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.headers.get("range"), c.range);
    EXPECT_EQ(response.headers.get("scale"), c.scale);
  }
}

// The unsupported range format is turned down before any play is made, but the request still
// counts as one keep-alive for the session.
TEST_F(RTSPPlayControl, PlayWithANonNptRangeTouchesNothing) {
  auto response = ok_response();
  EXPECT_TRUE(controller->handle_play(request("PLAY", session + "Range: smpte=0:00:10-\r\n"), response, client_end));
  EXPECT_EQ(response.code, 501);
  EXPECT_EQ(response.reason, "Not implemented");
  EXPECT_TRUE(access.plays.empty());
  EXPECT_EQ(access.stream(id).keep_alives, 1);
}

// A pause reaches the stream as a play at speed 0 with no start or end, so the 5 in the request's
// Range is dropped and the reply runs from the current position, 42.
TEST_F(RTSPPlayControl, PauseAnswersPositionAndEndWhateverRangeItCarries) {
  {
    std::lock_guard<std::mutex> guard(access.mutex);
    access.streams[id].position = 42;
  }
  auto response = ok_response();
  EXPECT_TRUE(controller->handle_pause(request("PAUSE", session + "Range: npt=5-\r\n"), response, client_end));
  ASSERT_EQ(access.plays.size(), 1u);
  EXPECT_EQ(access.plays[0].speed, 0);
  EXPECT_EQ(access.plays[0].start, -1);
  EXPECT_EQ(access.plays[0].end, -1);
  EXPECT_EQ(response.headers.get("range"), "npt=42-600");

  // A duration of -1 gives the reply's range no end.
  std::uint64_t live = access.add_stream(-1);
  response = ok_response();
  controller->handle_pause(request("PAUSE", "Session: " + Torvex::Text::i64tox(live) + "\r\n"), response, client_end);
  EXPECT_EQ(response.headers.get("range"), "npt=0-");
}

// The answer's order is fixed, whatever order the body asks in. Names are case-sensitive, a last
// line without CRLF still counts, and an empty body gets an empty answer with the content type
// set.
TEST_F(RTSPPlayControl, GetParameterAnswersPositionBeforeDuration) {
  {
    std::lock_guard<std::mutex> guard(access.mutex);
    access.streams[id].position = 12.5;
  }
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {"duration\r\nposition\r\n", "position: 12.5\r\nduration: 600\r\n"},
      {"position", "position: 12.5\r\n"},
      {"", ""},
      {"Position", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = ok_response();
    EXPECT_TRUE(controller->handle_get_parameter(request("GET_PARAMETER", session, c.body), response, client_end));
    EXPECT_EQ(response.headers.get("Content-type"), "text/parameters");
    EXPECT_EQ(response.body, c.answer);
  }
}

TEST_F(RTSPPlayControl, SessionErrorsSkipEveryHandler) {
  const char* methods[] = {"PLAY", "PAUSE", "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN"};
  for (const char* method : methods) {
    // No Session header must give 400, and an id that matches no stream 454.
    for (const std::string& headers : {std::string(), std::string("Session: 99\r\n")}) {
      SCOPED_TRACE(std::string(method) + " " + headers);
      // The body asks for the position so that a GET_PARAMETER that got past the session check
      // would show up as a non-empty reply.
      auto message = request(method, headers, "position");
      auto response = ok_response();
      // Starts non-zero so that the check for 0 proves the handler wrote it.
      std::uint64_t torn = 5;
      std::string name = method;
      if (name == "PLAY") controller->handle_play(message, response, client_end);
      if (name == "PAUSE") controller->handle_pause(message, response, client_end);
      if (name == "GET_PARAMETER") controller->handle_get_parameter(message, response, client_end);
      if (name == "SET_PARAMETER") controller->handle_set_parameter(message, response, client_end);
      if (name == "TEARDOWN") {
        controller->handle_teardown(message, response, client_end, torn);
        EXPECT_EQ(torn, 0u);
      }
      EXPECT_EQ(response.code, headers.empty() ? 400 : 454);
      EXPECT_TRUE(response.body.empty());
      EXPECT_TRUE(access.plays.empty());
      EXPECT_TRUE(access.stopped.empty());
    }
  }
}

// The torn-down id comes back through the last argument, and the stream is stopped exactly once.
TEST_F(RTSPPlayControl, TeardownStopsTheNamedStream) {
  auto response = ok_response();
  std::uint64_t torn = 0;
  EXPECT_TRUE(controller->handle_teardown(request("TEARDOWN", session), response, client_end, torn));
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(torn, id);
  EXPECT_EQ(access.stops(), std::vector<std::uint64_t>{id});
}

}  // namespace
