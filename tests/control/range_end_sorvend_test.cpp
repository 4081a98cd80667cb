// Where a range ends, as the clients of a real sorvend see it: an RTSP
// PLAY's Range, an asset's configured end and HLS segments each carry their
// span of the asset and stop there, on a file with an index beside it and on
// the same file without one. What each answer carries is measured: its bytes
// against the file, and how long it lasts by its PCRs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "control/http_fixture.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/curl.h"
#include "support/raw_client.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/wait.h"

// Named: the test sources are compiled several to a unit.
namespace RangeEndTest {
namespace {

using HTTPTest::read_through;
using TestSupport::RawClient;

constexpr int asset_seconds = 6;
constexpr int target_seconds = 2;       // of the HLS segments
constexpr double configured_end = 3;    // of the "-end" assets
constexpr double access_points = 0.48;  // apart in the sample: twelve frames at 25 a second
constexpr double pcr_tolerance = 0.1;   // between a span's PCRs and its own length
constexpr double segment_early = 0.15;  // the most an HLS boundary is aimed before its NPT
constexpr std::uint64_t packet_size = 188;

// How long the transport-stream bytes last, from their first PCR to their last.
double pcr_span(const std::string& data) {
  const TestSupport::TsInspection seen = TestSupport::inspect_ts(data);
  return seen.pcrs.size() < 2 ? 0 : seen.pcrs.back().seconds - seen.pcrs.front().seconds;
}

// Reads from the client until `pending` holds n bytes; false when the
// connection ends first.
bool fill(RawClient& client, std::size_t n) {
  while (client.pending.size() < n) {
    char buffer[65536];
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    client.pending.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// The data of a chunked body, its framing checked, up to its last chunk;
// fails the running test when the connection ends first.
std::string read_chunked(RawClient& client) {
  std::string data;
  for (;;) {
    const std::string line = read_through(client, "\r\n");
    if (line.size() < 3 || line.find_first_not_of("0123456789ABCDEFabcdef") != line.size() - 2) {
      ADD_FAILURE() << "body cut short or a bad chunk size line after " << data.size() << " bytes";
      return data;
    }
    const std::size_t size = std::stoul(line, nullptr, 16);
    if (!fill(client, size + 2) || client.pending.compare(size, 2, "\r\n") != 0) {
      ADD_FAILURE() << "chunk of " << size << " bytes cut short after " << data.size() << " bytes";
      return data;
    }
    data.append(client.pending, 0, size);
    client.pending.erase(0, size + 2);
    if (size == 0) return data;
  }
}

enum class Road { RTSP_RANGE, RTSP_CONFIGURED_END, RTSP_RANGE_PAST_CONFIGURED_END, HLS_SEGMENTS, HLS_CONFIGURED_END };

struct RangeCase {
  const char* name;
  bool indexed;
  Road road;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeEndSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, asset_seconds);
    ASSERT_FALSE(sample.empty());
    content = TestSupport::read_file(sample);
    ASSERT_EQ(content.size() % packet_size, 0u);
    const TestSupport::TempDir& dir = server.dir();
    dir.write("indexed.ts", content);
    dir.write("plain.ts", content);
    std::string out;
    ASSERT_EQ(
        TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer '" + dir / "indexed.ts" + "'", out), 0)
        << out;
    std::string assets;
    for (const char* kind : {"indexed", "plain"}) {
      const std::string file = dir / (std::string(kind) + ".ts");
      const std::string rate = std::to_string(TestSupport::sample_mux_rate);
      assets += "<asset id='" + std::string(kind) + "' file='" + file + "' rate='" + rate + "'/>";
      assets += "<asset id='" + std::string(kind) + "-end' file='" + file + "' rate='" + rate + "' end='" +
                std::to_string(configured_end) + "'/>";
    }
    dir.write("directory.xml", "<directory><assets>" + assets + "</assets></directory>\n");
    rtsp_port = TestSupport::free_port(SOCK_STREAM);
    hls_port = TestSupport::free_port(SOCK_STREAM);
    server.start(TestSupport::SorvendProcess::foreground_config(
        "  <streams><keepalive timeout='10'/></streams>\n"
        "  <groups><group><threads min='1' max='4'/><buffer size='65536'/></group></groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs><tcp id='interleaved'><filters><rtsp-interleave/></filters></tcp>"
        "<tcp id='chunked'><filters><http-chunked/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers>\n"
        "    <rtsp><server address='127.0.0.1' port='" +
        std::to_string(rtsp_port) +
        "' timeout='10'/><sessions><announce header='x-notice' value='2101 End-of-Stream Reached'/></sessions>"
        "<transports><map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports></rtsp>\n"
        "    <hls><server address='127.0.0.1' port='" +
        std::to_string(hls_port) + "' timeout='10'/><stream output='chunked'/><target duration='" +
        std::to_string(target_seconds) +
        "'/><reap time='10'/></hls>\n"
        "  </controllers>\n"));
    // The directory is read after the controllers serve: a playlist
    // answers only then.
    ASSERT_TRUE(TestSupport::wait_until(
        [&] { return TestSupport::curl("http://127.0.0.1:" + std::to_string(hls_port) + "/plain").code == 200; }, 30))
        << server.log();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
    }
  }

  std::string url(const std::string& asset) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/" + asset;
  }

  // The media an RTSP PLAY with these headers sends, interleaved on the
  // connection, up to the announcement that the stream has ended; the
  // reply's Range in `range`.
  std::string rtsp_play(const std::string& asset, const std::string& play_headers, std::string& range) {
    RawClient client(rtsp_port);
    const auto reply = client.request("SETUP " + url(asset) +
                                      " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    const std::string session = reply.headers.get("session");
    client.send("PLAY " + url(asset) + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n" + play_headers + "\r\n");
    std::string data;
    for (;;) {
      if (!fill(client, 4)) {
        ADD_FAILURE() << "no announcement of the end after " << data.size() << " bytes";
        return data;
      }
      if (client.pending[0] == '$') {
        const std::size_t length =
            static_cast<std::uint8_t>(client.pending[2]) << 8 | static_cast<std::uint8_t>(client.pending[3]);
        if (!fill(client, 4 + length)) continue;
        data.append(client.pending, 4, length);
        client.pending.erase(0, 4 + length);
        continue;
      }
      const std::string head = read_through(client, "\r\n\r\n");
      if (head.rfind("ANNOUNCE ", 0) == 0) break;
      const HTTPTest::Head parsed = HTTPTest::parse_head(head);
      if (parsed.code == 200) range = parsed.get("Range");
    }
    client.send("TEARDOWN " + url(asset) + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    return data;
  }

  // What a PLAY is answered, and the media that follow the answer.
  struct Played {
    int code = 0;
    std::string range;
    std::string scale;
    std::string data;
    double first_at = 0;  // seconds after the answer that the first and the last media came
    double last_at = 0;
    bool announced = false;  // the end was announced
  };

  // A session on `asset` that plays with `before` (when not empty) for a
  // second, then a PLAY with `headers`: its answer, and the media that
  // follow it until the end is announced, `limit` seconds pass, or, unless
  // an end is awaited, a second passes with none (a stall on a busy
  // machine does not end the data).
  Played rtsp_answer(const std::string& asset, const std::string& before, const std::string& headers, double limit,
                     bool to_the_end = false) {
    using Clock = std::chrono::steady_clock;
    RawClient client(rtsp_port);
    const auto reply = client.request("SETUP " + url(asset) +
                                      " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    const std::string session = reply.headers.get("session");
    Played played;
    bool answered = false;
    Clock::time_point answer_time;
    const auto since_answer = [&] { return std::chrono::duration<double>(Clock::now() - answer_time).count(); };
    // Reads what comes for `seconds`, or until the test PLAY's media end.
    const auto read_for = [&](double seconds) {
      const auto start = Clock::now();
      Clock::time_point last_media = start;
      for (;;) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (now >= seconds || played.announced) return;
        if (answered && !to_the_end && std::chrono::duration<double>(Clock::now() - last_media).count() > 1.0) return;
        while (client.pending.size() >= 4 && client.pending[0] == '$') {
          const std::size_t length =
              static_cast<std::uint8_t>(client.pending[2]) << 8 | static_cast<std::uint8_t>(client.pending[3]);
          if (client.pending.size() < 4 + length) break;
          if (answered) {
            if (played.data.empty()) played.first_at = since_answer();
            played.last_at = since_answer();
            played.data.append(client.pending, 4, length);
            last_media = Clock::now();
          }
          client.pending.erase(0, 4 + length);
        }
        const std::size_t head_end = client.pending.find("\r\n\r\n");
        if (!client.pending.empty() && client.pending[0] != '$' && head_end != std::string::npos) {
          const std::string head = client.pending.substr(0, head_end + 4);
          client.pending.erase(0, head_end + 4);
          if (head.rfind("ANNOUNCE ", 0) == 0) {
            if (answered) played.announced = true;
          } else if (head.find("CSeq: 3\r\n") != std::string::npos) {
            const HTTPTest::Head parsed = HTTPTest::parse_head(head);
            played.code = parsed.code;
            played.range = parsed.get("Range");
            played.scale = parsed.get("Scale");
            answered = true;
            answer_time = last_media = Clock::now();
          }
          continue;
        }
        pollfd readable{client.fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        char buffer[65536];
        const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        client.pending.append(buffer, static_cast<std::size_t>(got));
      }
    };
    const std::string play = "PLAY " + url(asset) + " RTSP/1.0\r\nSession: " + session + "\r\n";
    if (!before.empty()) {
      client.send(play + "CSeq: 2\r\n" + before + "\r\n");
      read_for(1.0);
    }
    client.send(play + "CSeq: 3\r\n" + headers + "\r\n");
    read_for(limit);
    EXPECT_TRUE(answered) << "no answer to the PLAY";
    client.send("TEARDOWN " + url(asset) + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
    return played;
  }

  // The bodies of an HLS player's segment requests, one after the other on
  // one keep-alive connection, after its playlist request on the same one.
  std::vector<std::string> hls_segments(const std::string& asset, const std::vector<int>& seqs) {
    RawClient client(hls_port);
    Torvex::Web::HTTPMessage playlist = client.request("GET /" + asset + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(playlist.code, 200);
    // "session=<id>; path=/"
    const std::string set_cookie = playlist.headers.get("set-cookie");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    EXPECT_EQ(cookie.rfind("session=", 0), 0u) << set_cookie;
    std::vector<std::string> bodies;
    for (const int seq : seqs) {
      const std::string path = "/" + asset + ".ts?seq=" + std::to_string(seq);
      EXPECT_NE(playlist.body.find(path + "\n"), std::string::npos) << playlist.body;
      const HTTPTest::Head head = HTTPTest::request_head(
          client, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n");
      EXPECT_EQ(head.code, 200) << path;
      bodies.push_back(head.code == 200 ? read_chunked(client) : "");
    }
    return bodies;
  }

  // The file offset where an NPT lies by the rate: where the input of an
  // asset without an index starts and ends a range.
  std::uint64_t offset_by_rate(double npt) const {
    const auto bytes = static_cast<std::uint64_t>(std::max(npt, 0.0) * TestSupport::sample_mux_rate / 8);
    return bytes >= content.size() ? content.size() : bytes / packet_size * packet_size;
  }

  // What an answer for [from, to) must carry. Without an index: the file's
  // bytes between the rate's offsets of its two NPTs, each boundary on a
  // packet start; with one, a stretch of the file whose PCRs span the range
  // to within an access point's distance. HLS aims a segment's inner
  // boundaries up to `early` seconds before their NPTs (so that an index's
  // access point there is not missed): a boundary may then lie that much
  // before, and the span changes by as much.
  void expect_span(const std::string& got, bool indexed, double from, double to, double early = 0) {
    SCOPED_TRACE("the range " + std::to_string(from) + " to " + std::to_string(to));
    const double span = pcr_span(got);
    const std::size_t begin = content.find(got);
    ASSERT_NE(begin, std::string::npos) << got.size() << " bytes not a stretch of the file";
    if (indexed) {
      EXPECT_NEAR(span, to - from, access_points + early + pcr_tolerance) << got.size() << " bytes";
      return;
    }
    const std::size_t end = begin + got.size();
    EXPECT_EQ(begin % packet_size, 0u);
    EXPECT_TRUE(end % packet_size == 0 || end == content.size()) << end;
    EXPECT_GE(begin, offset_by_rate(from - early));
    EXPECT_LE(begin, offset_by_rate(from));
    EXPECT_GE(end, offset_by_rate(to - early));
    EXPECT_LE(end, offset_by_rate(to));
    EXPECT_NEAR(span, to - from, early + pcr_tolerance) << got.size() << " bytes";
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::string content;
  int rtsp_port = 0;
  int hls_port = 0;
};

class RangesEnd : public RangeEndSorvend, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangesEnd, WhereTheySay) {
  const RangeCase& c = GetParam();
  const std::string asset = c.indexed ? "indexed" : "plain";
  std::string range;
  switch (c.road) {
    case Road::RTSP_RANGE:
      expect_span(rtsp_play(asset, "Range: npt=1-3\r\n", range), c.indexed, 1, 3);
      EXPECT_EQ(range, "npt=1-3");
      break;
    case Road::RTSP_CONFIGURED_END:
      expect_span(rtsp_play(asset + "-end", "", range), c.indexed, 0, configured_end);
      break;
    case Road::RTSP_RANGE_PAST_CONFIGURED_END:
      // The asset's own end holds.
      expect_span(rtsp_play(asset + "-end", "Range: npt=0-5\r\n", range), c.indexed, 0, configured_end);
      break;
    case Road::HLS_SEGMENTS: {
      // The first starts a stream that seeks; the second goes on from it.
      const std::vector<std::string> segments = hls_segments(asset, {1, 2});
      ASSERT_EQ(segments.size(), 2u);
      expect_span(segments[0], c.indexed, 2, 4, segment_early);
      expect_span(segments[1], c.indexed, 4, asset_seconds, segment_early);
      EXPECT_EQ(content.find(segments[0]) + segments[0].size(), content.find(segments[1]));
      break;
    }
    case Road::HLS_CONFIGURED_END: {
      // The second segment is cut short by the asset's end.
      const std::vector<std::string> segments = hls_segments(asset + "-end", {0, 1});
      ASSERT_EQ(segments.size(), 2u);
      expect_span(segments[0], c.indexed, 0, target_seconds, segment_early);
      expect_span(segments[1], c.indexed, target_seconds, configured_end, segment_early);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothKindsOfAsset, RangesEnd,
    ::testing::Values(RangeCase{"IndexedRtspRange", true, Road::RTSP_RANGE},
                      RangeCase{"UnindexedRtspRange", false, Road::RTSP_RANGE},
                      RangeCase{"IndexedRtspConfiguredEnd", true, Road::RTSP_CONFIGURED_END},
                      RangeCase{"UnindexedRtspConfiguredEnd", false, Road::RTSP_CONFIGURED_END},
                      RangeCase{"IndexedRtspRangePastConfiguredEnd", true, Road::RTSP_RANGE_PAST_CONFIGURED_END},
                      RangeCase{"UnindexedRtspRangePastConfiguredEnd", false, Road::RTSP_RANGE_PAST_CONFIGURED_END},
                      RangeCase{"IndexedHlsSegments", true, Road::HLS_SEGMENTS},
                      RangeCase{"UnindexedHlsSegments", false, Road::HLS_SEGMENTS},
                      RangeCase{"IndexedHlsConfiguredEnd", true, Road::HLS_CONFIGURED_END},
                      RangeCase{"UnindexedHlsConfiguredEnd", false, Road::HLS_CONFIGURED_END}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each PLAY's answer against the media that follow it: its Range against
// their first and last PCR, its Scale against their pace (the seconds of
// media their PCRs span a second), on an asset with an index and on the
// same bytes without one, with and without a configured end (3 s of 6).
struct PlayCase {
  const char* name;
  const char* asset;
  const char* before;   // a PLAY played for a second first; "" none
  const char* headers;  // of the PLAY answered
  int code;
  const char* range;  // answered; a trailing "-" takes any end, "" any range
  const char* scale;  // answered, "" none
  double from;        // NPT of the first media; -1: only as answered
  double to;          // NPT of the last media; -1: not checked (trick play runs on)
  double pace;
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlayAnswers : public RangeEndSorvend, public ::testing::WithParamInterface<PlayCase> {};

// The two NPTs of a Range answer "npt=A-B"; B is -1 when there is none.
std::pair<double, double> range_npts(const std::string& range) {
  if (range.rfind("npt=", 0) != 0) return {-1, -1};
  const std::size_t dash = range.find('-', 4);
  if (dash == std::string::npos) return {-1, -1};
  const std::string end = range.substr(dash + 1);
  return {std::atof(range.c_str() + 4), end.empty() ? -1.0 : std::atof(end.c_str())};
}

TEST_P(PlayAnswers, DescribeTheMediaThatFollow) {
  const PlayCase& c = GetParam();
  const bool trick = std::string(c.scale) != "" && std::string(c.scale) != "1";
  // An end is awaited for as long as only a hung server would take.
  const bool to_the_end = c.code == 200 && c.to >= 0;
  const double limit = to_the_end ? 60 : trick ? 2.5 : asset_seconds + 3;
  const Played played = rtsp_answer(c.asset, c.before, c.headers, limit, to_the_end);
  EXPECT_EQ(played.code, c.code);
  if (c.code != 200) {
    EXPECT_TRUE(played.data.empty()) << played.data.size() << " bytes after a refusal";
    return;
  }
  const std::string range = c.range;
  if (range.ends_with("-")) {
    EXPECT_EQ(played.range.rfind(range, 0), 0u) << played.range;
  } else if (!range.empty()) {
    EXPECT_EQ(played.range, range);
  }
  EXPECT_EQ(played.scale, c.scale);
  ASSERT_FALSE(played.data.empty()) << "a 200 and nothing after it";
  const TestSupport::TsInspection seen = TestSupport::inspect_ts(played.data);
  ASSERT_GE(seen.pcrs.size(), 2u) << played.data.size() << " bytes";
  const double origin = TestSupport::inspect_ts(content).pcrs.front().seconds;
  const double first = seen.pcrs.front().seconds - origin;
  const double last = seen.pcrs.back().seconds - origin;
  const auto [answered_from, answered_to] = range_npts(played.range);
  // A seek lands on an access point with an index; play goes on from where
  // it stood within the pacing's step; a trick frame carries the clock of
  // the index, up to the mux delay off the file's.
  double tolerance = std::string(c.asset).starts_with("indexed") ? access_points + pcr_tolerance : pcr_tolerance;
  if (*c.before) tolerance += 0.2;
  if (trick) tolerance = 1.0;
  EXPECT_NEAR(first, answered_from, tolerance) << played.range;
  if (c.from >= 0) {
    EXPECT_NEAR(first, c.from, tolerance);
  }
  if (c.to >= 0) {
    EXPECT_TRUE(played.announced) << "the end was not announced";
    EXPECT_NEAR(last, answered_to, tolerance) << played.range;
    EXPECT_NEAR(last, c.to, tolerance);
  }
  // Paced from its first media to its last; a trick frame comes whole.
  const double span = last - first;
  const double took = played.last_at - played.first_at;
  ASSERT_GT(took, 0.5) << span << " s of media";
  EXPECT_NEAR(span / took, c.pace, c.pace * 0.3) << span << " s of media in " << took << " s";
}

INSTANTIATE_TEST_SUITE_P(
    WithAndWithoutAnIndex, PlayAnswers,
    ::testing::Values(
        PlayCase{"IndexedScaleTaken", "indexed", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-", "4", 0, -1, 4},
        PlayCase{"IndexedScaleNotTakenFirst", "indexed", "", "Scale: 0.5\r\n", 200, "npt=0-", "1", 0, 6, 1},
        PlayCase{"UnindexedScaleNotTakenFirst", "plain", "", "Scale: 4\r\n", 200, "npt=0-", "1", 0, 6, 1},
        PlayCase{"IndexedScaleNotTakenLater", "indexed", "Range: npt=0-\r\n", "Scale: 0.5\r\n", 200, "", "1", -1,
                 6, 1},
        PlayCase{"UnindexedScaleNotTakenLater", "plain", "Range: npt=0-\r\n", "Scale: -2\r\n", 200, "", "1", -1,
                 6, 1},
        PlayCase{"IndexedRangeWithinTheEnd", "indexed-end", "", "Range: npt=1-\r\n", 200, "npt=1-3", "", 1, 3, 1},
        PlayCase{"UnindexedRangeWithinTheEnd", "plain-end", "", "Range: npt=1-\r\n", 200, "npt=1-3", "", 1, 3, 1},
        PlayCase{"IndexedRangePastTheEnd", "indexed-end", "", "Range: npt=0-5\r\n", 200, "npt=0-3", "", 0, 3, 1},
        PlayCase{"UnindexedRangePastTheEnd", "plain-end", "", "Range: npt=0-5\r\n", 200, "npt=0-3", "", 0, 3, 1},
        PlayCase{"IndexedRangeStartingPastTheEnd", "indexed-end", "", "Range: npt=4-\r\n", 457, "", "", 0, 0, 0},
        PlayCase{"UnindexedRangeStartingPastTheEnd", "plain-end", "", "Range: npt=4-\r\n", 457, "", "", 0, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A player reading an asset without an index segment after segment on one
// keep-alive connection gets each segment whole and of its target duration,
// the segments join into the file, and they come paced, not faster than the
// asset lasts.
TEST_F(RangeEndSorvend, AnUnindexedAssetsSegmentsComeWholeOneAfterTheOther) {
  std::vector<int> seqs;
  for (int seq = 0; seq * target_seconds < asset_seconds; ++seq) seqs.push_back(seq);
  const auto begun = std::chrono::steady_clock::now();
  const std::vector<std::string> segments = hls_segments("plain", seqs);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_EQ(segments.size(), seqs.size());
  std::string joined;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    SCOPED_TRACE("segment " + std::to_string(k));
    const double from = static_cast<double>(k) * target_seconds;
    expect_span(segments[k], false, from, std::min<double>(from + target_seconds, asset_seconds), segment_early);
    joined += segments[k];
  }
  EXPECT_TRUE(joined == content) << joined.size() << " of " << content.size() << " bytes";
  // Paced at the asset's rate, all of it comes no sooner than the asset
  // lasts, less a little for where the pacing of each segment begins.
  const double duration = static_cast<double>(content.size()) * 8 / TestSupport::sample_mux_rate;
  EXPECT_GE(elapsed, duration - 0.5) << "the asset of " << duration << " s came in " << elapsed << " s";
}

}  // namespace
}  // namespace RangeEndTest
