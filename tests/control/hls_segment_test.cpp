// HLS requests on the wire: routing, segments continued, sought, restarted
// and handed between connections, stream events and the reaping of idle
// sessions.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "control/hls_fixture.h"
#include "support/log_capture.h"

using namespace HLSTest;
using TestSupport::LogCapture;

namespace {

class HLSSegment : public HLSFixture {
protected:
  std::string cookie(std::uint64_t session) { return "Cookie: session=" + Torvex::Text::i64tox(session) + "\r\n"; }
  bool stopped(std::uint64_t id) {
    const auto stops = access.stops();
    return std::find(stops.begin(), stops.end(), id) != stops.end();
  }
  // Three connections, each with a new session's segment streaming into
  // it; headers: more request header lines.
  struct Readers {
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::uint64_t> sessions;
  };
  Readers three_readers(const std::string& headers = "") {
    Readers readers;
    for (int i = 0; i < 3; ++i) {
      readers.clients.push_back(std::make_unique<RawClient>(port()));
      readers.sessions.push_back(new_session());
      segment(*readers.clients.back(), "seq=" + std::to_string(i), readers.sessions.back(), headers);
    }
    return readers;
  }
};

TEST_F(HLSSegment, RequestsAreRoutedByVersionMethodPathAndQuery) {
  start();
  struct Case {
    const char* request;
    int code;
    bool playlist;  // answered with a playlist body
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, false},
      {"GET /// HTTP/1.1\r\n\r\n", 400, false},
      {"GET /movie HTTP/1.0\r\n\r\n", 505, false},
      {"POST /movie HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 501, false},
      {"GET //movie HTTP/1.1\r\n\r\n", 200, true},
      {"GET /movie?seq=-1 HTTP/1.1\r\n\r\n", 200, true},
      {"GET /movie?seq=&variant= HTTP/1.1\r\n\r\n", 200, true},
      {"GET /../movie HTTP/1.1\r\n\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port());
    client.send(c.request);
    Torvex::Web::HTTPMessage reply;
    ASSERT_TRUE(client.read(reply));
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.body.rfind("#EXTM3U\n", 0) == 0, c.playlist) << reply.body;
  }
  EXPECT_EQ(starts(), 0u);
}

TEST_F(HLSSegment, TheSessionComesFromTheQueryBeforeTheCookie) {
  start();
  struct Case {
    const char* query;
    std::uint64_t stream_id;
    double start;
  };
  const Case cases[] = {
      {"seq=1&session=1f", 0x1f, 4.9},
      {"seq=2&session=zz", 0x2e, 9.9},
      {"seq=abc&session=3d", 0x3d, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RawClient client(port());
    const std::size_t before = plays();
    Head head = request_head(client, std::string("GET /movie?") + c.query + " HTTP/1.1\r\nCookie: session=2e\r\n\r\n");
    EXPECT_EQ(head.code, 200);
    EXPECT_FALSE(head.has("Set-Cookie"));
    ASSERT_TRUE(wait_until([&] { return plays() > before; }));
    EXPECT_EQ(access.started.back().stream_id, c.stream_id);
    EXPECT_EQ(last_play().id, c.stream_id);
    EXPECT_EQ(last_play().start, c.start);
    EXPECT_TRUE(controller->has_session(c.stream_id));
    end_segment(client, c.stream_id);
  }
}

TEST_F(HLSSegment, SegmentsOnOneConnectionContinueOneStreamAndSeekOnlyOnAJump) {
  start();
  const std::uint64_t session = new_session();
  RawClient client(port());
  segment(client, "seq=0", session);
  ASSERT_EQ(starts(), 1u);
  {
    std::lock_guard<std::mutex> guard(access.mutex);
    const auto& request = access.started[0];
    EXPECT_EQ(request.stream_id, session);
    EXPECT_EQ(request.asset_id, "movie");
    EXPECT_EQ(request.variant, 0u);
    EXPECT_EQ(request.flags, 3u);
    EXPECT_EQ(request.start_npt, 0.0);
    EXPECT_LT(request.end_npt, 0.0);
  }
  // Inner boundaries lie a little early, so that an access point a few
  // milliseconds before one is taken for it; the asset's end (60 s) stays.
  EXPECT_EQ(last_play().start, 0.0);
  EXPECT_EQ(last_play().end, 4.9);
  end_segment(client, session);

  struct Step {
    const char* query;
    double start;  // -1: played on without a seek
    double end;
  };
  for (const Step step : {Step{"seq=1", -1, 9.9}, Step{"seq=2", -1, 14.9}, Step{"seq=7", 34.9, 39.9},
                          Step{"seq=8", -1, 44.9}, Step{"seq=11", 54.9, 60}}) {
    SCOPED_TRACE(step.query);
    segment(client, step.query, session);
    EXPECT_EQ(last_play().id, session);
    EXPECT_EQ(last_play().start, step.start);
    EXPECT_EQ(last_play().end, step.end);
    end_segment(client, session);
  }
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(access.stops().empty());
}

TEST_F(HLSSegment, VariantZeroSegmentsWithoutAVariantDoNotRestartTheStream) {
  start();
  const std::uint64_t session = new_session("multi", 0);
  RawClient client(port());
  for (int seq = 0; seq < 3; ++seq) {
    const std::size_t before = plays();
    Head head =
        request_head(client, "GET /multi?seq=" + std::to_string(seq) + " HTTP/1.1\r\n" + cookie(session) + "\r\n");
    EXPECT_EQ(head.code, 200);
    ASSERT_TRUE(wait_until([&] { return plays() > before; }));
    end_segment(client, session);
  }
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(access.stops().empty());

  // Another variant does restart it, under the same id.
  LogCapture log;
  const std::size_t before = plays();
  request_head(client, "GET /multi?seq=3&variant=2 HTTP/1.1\r\n" + cookie(session) + "\r\n");
  ASSERT_TRUE(wait_until([&] { return plays() > before; }));
  EXPECT_TRUE(stopped(session));
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(access.started[1].variant, 2u);
  EXPECT_EQ(access.started[1].stream_id, session);
  EXPECT_EQ(last_play().start, 14.9);
  EXPECT_TRUE(log.contains("switched to variant 2"));
}

TEST_F(HLSSegment, TheNextSegmentsOnOtherConnectionsAreAnsweredAtOnceAndFollowInTurn) {
  start("<wait-idle time=\"0\"/>");
  const std::uint64_t session = new_session();
  RawClient first(port());
  segment(first, "seq=0", session);

  // A player fetching ahead: its next segments are answered at once, and
  // played one after the other as each segment before ends.
  LogCapture log;
  const std::size_t before = plays();
  RawClient second(port());
  RawClient third(port());
  EXPECT_EQ(request_head(second, "GET /movie.ts?seq=1 HTTP/1.1\r\n" + cookie(session) + "\r\n").code, 200);
  EXPECT_EQ(request_head(third, "GET /movie.ts?seq=2 HTTP/1.1\r\n" + cookie(session) + "\r\n").code, 200);
  EXPECT_EQ(plays(), before);
  end_segment(first, session);
  ASSERT_TRUE(wait_until([&] { return plays() == before + 1; }));
  EXPECT_EQ(last_play().start, -1.0);
  EXPECT_EQ(last_play().end, 9.9);
  EXPECT_EQ(destination_fd(session), access.moves.back().second.at(0).fd);
  EXPECT_EQ(plays(), before + 1);
  end_segment(second, session);
  ASSERT_TRUE(wait_until([&] { return plays() == before + 2; }));
  EXPECT_EQ(last_play().end, 14.9);
  end_segment(third, session);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(access.moves.size(), 2u);
  EXPECT_FALSE(log.contains("not yet idle"));
  EXPECT_FALSE(log.contains("Connection for session exists"));
}

// A player on two connections: the first asks for seq 0, the second for
// seq 1 while it is sent, and the first asks for seq 2 as soon as its
// answer has ended, before the stream's end has been told. The request
// that was waiting plays first, on its own connection, and seq 2 waits
// its turn behind it.
TEST_F(HLSSegment, TheConnectionThatCarriedTheLastSegmentWaitsBehindTheRequestAlreadyWaiting) {
  start("<wait-idle time=\"0\"/>");
  LogCapture log;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t session = new_session();
    RawClient first(port());
    RawClient second(port());
    segment(first, "seq=0", session);
    const int first_fd = destination_fd(session);
    const std::size_t before = plays();
    EXPECT_EQ(request_head(second, "GET /movie.ts?seq=1 HTTP/1.1\r\n" + cookie(session) + "\r\n").code, 200);
    {
      std::lock_guard<std::mutex> guard(access.mutex);
      access.streams.at(session).position = 4.9;
    }
    write_all(first_fd, "0\r\n\r\n");
    ASSERT_EQ(read_through(first, "0\r\n\r\n"), "0\r\n\r\n");
    const int asked = log.count("for /movie.ts?seq=2");
    first.send("GET /movie.ts?seq=2 HTTP/1.1\r\n" + cookie(session) + "\r\n");
    // Read at once by a server that serves it beside the segment; one that
    // holds it until the segment's end reads it only after the end.
    wait_until([&] { return log.count("for /movie.ts?seq=2") > asked; }, 0.5);
    controller->notify({StreamNotification::ENDED, session});

    EXPECT_EQ(parse_head(first.read_head()).code, 200);
    ASSERT_TRUE(wait_until([&] { return plays() == before + 1; }));
    EXPECT_EQ(last_play().start, -1.0);
    EXPECT_EQ(last_play().end, 9.9);
    EXPECT_NE(destination_fd(session), first_fd);
    end_segment(second, session);
    ASSERT_TRUE(wait_until([&] { return plays() == before + 2; }));
    EXPECT_EQ(last_play().start, -1.0);
    EXPECT_EQ(last_play().end, 14.9);
    EXPECT_EQ(destination_fd(session), first_fd);
    end_segment(first, session);
    if (HasFailure()) break;
  }
}

// The asset's data may end before its listed length (a stated rate that
// is wrong): a stream that ran out of data before its segment's end tells
// that the segments after it have nothing to send.
TEST_F(HLSSegment, SegmentsPastTheEndOfTheDataAreAnsweredAtOnce) {
  start();
  const std::uint64_t session = new_session();
  RawClient first(port());
  RawClient second(port());
  segment(first, "seq=0", session);
  const std::size_t played = plays();
  // Asked ahead, and answered before the data's end is known.
  EXPECT_EQ(request_head(second, "GET /movie.ts?seq=1 HTTP/1.1\r\n" + cookie(session) + "\r\n").code, 200);
  {
    std::lock_guard<std::mutex> guard(access.mutex);
    access.streams.at(session).ran_out = true;
  }
  write_all(destination_fd(session), "0\r\n\r\n");
  controller->notify({StreamNotification::ENDED, session});
  EXPECT_EQ(read_through(first, "0\r\n\r\n"), "0\r\n\r\n");
  // Its body ends with no data.
  EXPECT_EQ(read_through(second, "0\r\n\r\n"), "0\r\n\r\n");
  for (const char* query : {"seq=1", "seq=2"}) {
    SCOPED_TRACE(query);
    Head head = request_head(first, std::string("GET /movie.ts?") + query + " HTTP/1.1\r\n" + cookie(session) + "\r\n");
    EXPECT_EQ(head.code, 404);
    EXPECT_EQ(read_through(first, "0\r\n\r\n"), "0\r\n\r\n");
  }
  EXPECT_EQ(plays(), played);
  // Before the end it still plays.
  segment(first, "seq=0", session);
  EXPECT_EQ(last_play().start, 0.0);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(HLSSegment, ASegmentThatIsNotNextWaitsForTheSessionToBeIdleAndLogsItOnce) {
  start("<wait-idle time=\"30\"/>");
  const std::uint64_t session = new_session();
  RawClient first(port());
  segment(first, "seq=0", session);
  RawClient second(port());
  LogCapture log;
  const std::size_t before = plays();
  second.send("GET /movie?seq=5 HTTP/1.1\r\n" + cookie(session) + "\r\n");
  ASSERT_TRUE(wait_until([&] { return log.contains("is not yet idle for FD switch - waiting"); }));
  EXPECT_EQ(plays(), before);
  end_segment(first, session);
  EXPECT_EQ(parse_head(second.read_head()).code, 200);
  ASSERT_TRUE(wait_until([&] { return plays() > before; }));
  EXPECT_EQ(log.count("is not yet idle for FD switch"), 1);
  ASSERT_EQ(access.moves.size(), 1u);
  EXPECT_EQ(access.moves[0].first, session);
  EXPECT_NE(access.moves[0].second.at(0).fd, access.started[0].destinations[0].fd);
  EXPECT_EQ(last_play().start, 24.9);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(HLSSegment, ASecondConnectionGets409WhileTheStreamStaysBusy) {
  start("<wait-idle time=\"2\"/>");
  const std::uint64_t session = new_session();
  RawClient first(port());
  segment(first, "seq=0", session);
  RawClient second(port());
  LogCapture log;
  second.send("GET /movie?seq=3 HTTP/1.1\r\n" + cookie(session) + "\r\n");
  ASSERT_TRUE(wait_until([&] { return log.contains("is not yet idle for FD switch - waiting"); }));
  clock.advance(2);
  Head head = parse_head(second.read_head());
  EXPECT_EQ(head.code, 409);
  EXPECT_EQ(head.reason, "Connection for session exists");
  EXPECT_EQ(head.get("Transfer-Encoding"), "chunked");
  // The announced chunked body is only its last chunk, and the connection
  // goes on.
  EXPECT_EQ(read_through(second, "0\r\n\r\n"), "0\r\n\r\n");
  EXPECT_EQ(request_head(second, "GET /movie HTTP/1.1\r\n" + cookie(session) + "\r\n").code, 200);
  EXPECT_TRUE(access.moves.empty());
  EXPECT_EQ(log.count("is not yet idle for FD switch"), 1);
}

TEST_F(HLSSegment, ARequestPipelinedBehindASegmentIsAnsweredAfterIt) {
  start();
  const std::uint64_t session = new_session();
  RawClient client(port());
  segment(client, "seq=0", session);
  client.send("GET /movie HTTP/1.1\r\n" + cookie(session) + "\r\n");
  pollfd readable{client.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 200), 0) << "an answer inside the segment's body";
  end_segment(client, session);
  Torvex::Web::HTTPMessage playlist;
  ASSERT_TRUE(client.read(playlist));
  EXPECT_EQ(playlist.code, 200);
}

// Requests that come on connections whose segments are still being sent
// wait in the reception: the one worker serves a newcomer meanwhile, and
// each of them is answered once its segment has ended.
TEST_F(HLSSegment, RequestsPipelinedBehindSegmentsHoldNoWorker) {
  start("", "max-threads=\"1\"");
  Readers readers = three_readers();
  for (int i = 0; i < 3; ++i)
    readers.clients[i]->send("GET /movie HTTP/1.1\r\n" + cookie(readers.sessions[i]) + "\r\n");
  RawClient fresh(port());
  EXPECT_EQ(request_head(fresh, "GET /movie HTTP/1.1\r\n\r\n").code, 200);
  for (int i = 0; i < 3; ++i) {
    end_segment(*readers.clients[i], readers.sessions[i]);
    Torvex::Web::HTTPMessage playlist;
    ASSERT_TRUE(readers.clients[i]->read(playlist));
    EXPECT_EQ(playlist.code, 200);
  }
}

// A crowd of readers that never drain must not take every worker, whether
// their connections stay open or close after the segment.
TEST_F(HLSSegment, ASegmentHoldsNoWorkerAndAClosingConnectionEndsWithIt) {
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "Connection: close" : "persistent");
    start("", "max-threads=\"1\"");
    Readers readers = three_readers(closes ? "Connection: close\r\n" : "");
    RawClient fresh(port());
    EXPECT_EQ(request_head(fresh, "GET /movie HTTP/1.1\r\n\r\n").code, 200);
    end_segment(*readers.clients[0], readers.sessions[0]);
    if (closes)
      EXPECT_TRUE(readers.clients[0]->closed_within(10000));
    else
      EXPECT_FALSE(readers.clients[0]->closed_within(50));
    controller.reset();
  }
}

TEST_F(HLSSegment, SegmentUrlsWithTheAddedEndingNameTheAsset) {
  start();
  access.assets["clip.ts"] = asset_of({variant(60)});
  struct Case {
    const char* path;
    bool with_session;
    const char* asset;
  };
  const Case cases[] = {
      {"/movie.ts", true, "movie"},   {"/movie.ts", false, "movie"}, {"/movie", false, "movie"},
      {"/clip.ts", false, "clip.ts"}, {"/clip.ts", true, "clip.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.with_session ? " with a session" : ""));
    const std::string asset = c.asset;
    const std::uint64_t session = c.with_session ? new_session(asset) : 0;
    RawClient client(port());
    const std::size_t before = plays();
    Head head = request_head(client, std::string("GET ") + c.path + "?seq=0 HTTP/1.1\r\n" +
                                         (session ? cookie(session) : std::string()) + "\r\n");
    EXPECT_EQ(head.code, 200);
    ASSERT_TRUE(wait_until([&] { return plays() > before; }));
    const std::uint64_t id = last_play().id;
    {
      std::lock_guard<std::mutex> guard(access.mutex);
      EXPECT_EQ(access.streams.at(id).request.asset_id, asset);
    }
    if (session) {
      EXPECT_EQ(id, session);
    }
    end_segment(client, id);
  }
}

TEST_F(HLSSegment, SegmentsBeyondTheAssetAre404AndSeqAtItsLimitDoesNotOverflow) {
  start();
  AssetInfo live = asset_of({variant(60)});
  live.variants[0].live = true;
  access.assets["live"] = live;
  RawClient client(port());
  for (const char* query : {"seq=12", "seq=2147483647"}) {
    SCOPED_TRACE(query);
    Head head = request_head(client, std::string("GET /movie?") + query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.code, 404);
    EXPECT_EQ(read_through(client, "0\r\n\r\n"), "0\r\n\r\n");
  }
  EXPECT_EQ(starts(), 0u);

  // A live asset has no end: the segment at the limit plays, and the one
  // after it is no overflow but a seek.
  const std::size_t before = plays();
  EXPECT_EQ(request_head(client, "GET /live?seq=2147483647&session=1 HTTP/1.1\r\n\r\n").code, 200);
  ASSERT_TRUE(wait_until([&] { return plays() > before; }));
  end_segment(client, 1);
  EXPECT_EQ(request_head(client, "GET /live?seq=0&session=1 HTTP/1.1\r\n\r\n").code, 200);
  ASSERT_TRUE(wait_until([&] { return plays() > before + 1; }));
  EXPECT_EQ(last_play().start, 0.0);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(HLSSegment, ASegmentForAVariantPlaysThatVariant) {
  start();
  const std::uint64_t session = new_session("multi", 1);
  RawClient client(port());
  struct Step {
    int seq;
    int variant;
    std::size_t starts;  // streams started so far
  };
  for (const Step step : {Step{0, 1, 1}, Step{1, 2, 2}, Step{2, 1, 3}, Step{3, 1, 3}}) {
    SCOPED_TRACE(step.seq);
    const std::size_t before = plays();
    request_head(client, "GET /multi?seq=" + std::to_string(step.seq) + "&variant=" + std::to_string(step.variant) +
                             " HTTP/1.1\r\n" + cookie(session) + "\r\n");
    ASSERT_TRUE(wait_until([&] { return plays() > before; }));
    EXPECT_EQ(starts(), step.starts);
    {
      std::lock_guard<std::mutex> guard(access.mutex);
      EXPECT_EQ(access.streams.at(session).request.variant, static_cast<std::uint32_t>(step.variant));
    }
    end_segment(client, session);
  }
}

TEST_F(HLSSegment, AVariantSwitchCutsTheSegmentBeingSentElsewhereShort) {
  start();
  const std::uint64_t session = new_session("multi", 0);
  RawClient first(port());
  const std::size_t before = plays();
  request_head(first, "GET /multi?seq=0 HTTP/1.1\r\n" + cookie(session) + "\r\n");
  ASSERT_TRUE(wait_until([&] { return plays() > before; }));
  RawClient second(port());
  request_head(second, "GET /multi?seq=1&variant=2 HTTP/1.1\r\n" + cookie(session) + "\r\n");
  ASSERT_TRUE(wait_until([&] { return plays() > before + 1; }));
  EXPECT_TRUE(first.closed_within(10000));
  EXPECT_EQ(starts(), 2u);
}

// With access points 20 s apart, the first segment (0 to 4.9 s) runs on to
// 20 s: it is given those 15 s beyond the target on top of its deadline.
// The second one's ends both lie on the access point at 20 s: it holds
// nothing, and the stream, which refuses it as a checked play, is played
// all the same, so that its end unit ends the body.
TEST_F(HLSSegment, ASegmentEndedOnDistantAccessPointsIsGivenTheirTime) {
  start("<send timeout=\"10\"/>");
  access.new_access_every = 20;
  const std::uint64_t session = new_session();
  RawClient client(port());
  segment(client, "seq=0", session);
  EXPECT_TRUE(last_play().checked);
  clock.advance(29.9);
  const bool cut = wait_until(
      [&] {
        controller->tick();
        return client.closed_within(20);
      },
      1);
  EXPECT_FALSE(cut) << "cut short at the target plus the send time-out";
  clock.advance(0.1);
  controller->tick();
  EXPECT_TRUE(client.closed_within(10000));

  RawClient next(port());
  const auto calls = [&] {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.plays.size();
  };
  const std::size_t before = calls();
  segment(next, "seq=1", session);
  ASSERT_TRUE(wait_until([&] { return calls() >= before + 2; }));
  std::lock_guard<std::mutex> guard(access.mutex);
  const FakeStreamAccess::PlayCall& checked = access.plays[before];
  const FakeStreamAccess::PlayCall& played = access.plays[before + 1];
  EXPECT_TRUE(checked.checked);
  EXPECT_FALSE(played.checked);
  EXPECT_EQ(played.start, 4.9);
  EXPECT_EQ(played.end, 9.9);
  EXPECT_EQ(access.streams.at(session).end, 9.9);
}

TEST_F(HLSSegment, HeadOfASegmentMovesNoStream) {
  start();
  const std::uint64_t session = new_session();
  RawClient client(port());
  Head head = request_head(client, "HEAD /movie?seq=3 HTTP/1.1\r\n" + cookie(session) + "\r\n");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(request_head(client, "HEAD /nothing?seq=3 HTTP/1.1\r\n\r\n").code, 404);
  segment(client, "seq=0", session);
  end_segment(client, session);
  const std::size_t played = plays();
  EXPECT_EQ(request_head(client, "HEAD /movie?seq=5 HTTP/1.1\r\n" + cookie(session) + "\r\n").code, 200);
  // HEAD of a playlist still makes the session and its cookie.
  Head playlist_head = request_head(client, "HEAD /movie HTTP/1.1\r\n\r\n");
  EXPECT_NE(cookie_session(playlist_head.get("Set-Cookie")), 0u);
  EXPECT_NE(playlist_head.get("Content-Length"), "0");
  EXPECT_EQ(plays(), played);
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(access.moves.empty());
}

TEST_F(HLSSegment, ARefusedStreamIsAnsweredWithItsStatus) {
  start();
  access.refusal = Halvern::Streamer::StreamRefusal::TOO_MANY_STREAMS;
  RawClient client(port());
  Head head = request_head(client, "GET /movie?seq=0 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.code, 503);
  EXPECT_EQ(head.reason, "Service Unavailable");
  EXPECT_EQ(read_through(client, "0\r\n\r\n"), "0\r\n\r\n");
  EXPECT_EQ(controller->session_count(), 0u);
  EXPECT_EQ(request_head(client, "GET /movie?seq=0 HTTP/1.1\r\n\r\n").code, 503);
}

TEST_F(HLSSegment, BrokenStreamsReleaseTheWorkerAndCloseTheConnection) {
  start();
  for (auto type : {StreamNotification::FAILED, StreamNotification::STOPPED}) {
    SCOPED_TRACE(StreamNotification::type_name(type));
    const std::uint64_t session = new_session();
    RawClient client(port());
    segment(client, "seq=0", session);
    controller->notify({StreamNotification::STARTED, session});
    controller->notify({type, session + 1});
    EXPECT_FALSE(client.closed_within(50));
    controller->notify({type, session});
    EXPECT_TRUE(client.closed_within(10000));
  }
}

TEST_F(HLSSegment, AStreamStoppedOutsideIsStartedAgainByTheNextSegment) {
  start();
  const std::uint64_t session = new_session();
  RawClient client(port());
  segment(client, "seq=0", session);
  end_segment(client, session);
  access.stop_stream(session);  // a stream-stop message, say
  controller->notify({StreamNotification::STOPPED, session});
  segment(client, "seq=1", session);
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(last_play().start, 4.9);
}

TEST_F(HLSSegment, IdleSessionsAreReapedWithTheirStreamsAndBusyOnesKeptAlive) {
  start("<reap time=\"10\"/><send timeout=\"60\"/>");
  const std::uint64_t fresh = new_session();
  const std::uint64_t busy = new_session();
  RawClient client(port());
  segment(client, "seq=0", busy);
  const std::uint64_t ended = new_session();
  RawClient other(port());
  segment(other, "seq=0", ended);
  clock.advance(5);
  end_segment(other, ended);

  clock.advance(4.9);
  controller->tick();
  EXPECT_EQ(controller->session_count(), 3u);
  const int keep_alives = access.stream(busy).keep_alives;
  clock.advance(0.1);
  controller->tick();
  EXPECT_FALSE(controller->has_session(fresh));  // idle since it was made
  EXPECT_FALSE(stopped(fresh));                  // and it never had a stream
  EXPECT_TRUE(controller->has_session(ended));
  EXPECT_TRUE(controller->has_session(busy));
  EXPECT_EQ(access.stream(busy).keep_alives, keep_alives + 1);

  clock.advance(5);
  controller->tick();
  EXPECT_FALSE(controller->has_session(ended));
  EXPECT_TRUE(stopped(ended));
  EXPECT_TRUE(controller->has_session(busy));

  // A clock that stepped back reaps nothing.
  end_segment(client, busy);
  clock.advance(-100);
  controller->tick();
  EXPECT_TRUE(controller->has_session(busy));
}

TEST_F(HLSSegment, DestructionReleasesAWaitingWorker) {
  start();
  const std::uint64_t session = new_session();
  RawClient client(port());
  segment(client, "seq=0", session);
  controller.reset();
  EXPECT_TRUE(client.closed_within(10000));
}

}  // namespace
