// Every shape of RTSP PLAY against a real sorvend, on every kind of asset:
// each answer's status, Range and Scale against what follows it on the
// session (the first and last PCR of the media, their pace, an
// announcement of the end or none). A refused PLAY is followed by nothing
// for a while, and the next PLAY of the session plays. One sorvend per
// kind of asset, its rows played side by side, each on a session of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/http_fixture.h"
#include "media/index2/block.h"
#include "media/index2/reader.h"
#include "support/command.h"
#include "support/loopback_connect.h"
#include "support/raw_client.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/wait.h"

// Named: the test sources are compiled several to a unit.
namespace PlayAnswersTest {
namespace {

using TestSupport::RawClient;
using Clock = std::chrono::steady_clock;

constexpr int asset_seconds = 6;
constexpr double configured_end = 3;
constexpr double answer_tolerance = 0.06;      // an answered NPT against the one expected
constexpr double after_play_tolerance = 0.35;  // a position a second into a play, against the one expected
constexpr double pcr_tolerance = 0.15;         // media's first and last PCR against the answer
constexpr double trick_tolerance = 0.15;       // a trick picture's PCR, on the index's clock, against its NPT
constexpr double quiet_seconds = 1.5;          // with nothing after a refusal or a pause

// What a row expects. NPTs in the Range are compared as numbers.
struct Row {
  const char* name;
  const char* before;   // a PLAY played for a second first; "" none
  const char* headers;  // of the PLAY answered
  int code;
  const char* range;  // answered: "npt=A-B", or "npt=A-" with no end; "" when refused
  const char* scale;  // answered; "" none
  double pace;        // of the media that follow, in seconds of the asset a second; 0: none follow
  bool to_end;        // the media run to the answered end, which is announced
};

struct Kind {
  const char* name;
  const char* asset;
  const char* indexer;  // tsindexer's options; nullptr: no index
  bool end;             // configured to end at configured_end
  bool loop;            // a playlist that loops the asset
  std::vector<Row> rows;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// What a session saw of one row.
struct Seen {
  int code = 0;
  std::string range, scale;
  std::string data;  // media after the answer
  // Seconds after the answer that each piece of it came, by the size of
  // `data` once it had come.
  std::vector<std::pair<std::size_t, double>> arrivals;
  bool announced = false;  // the end was announced after the answer
  // After a refusal or a pause: what the next PLAY of the session brought.
  bool follow_answered = false;
  std::size_t follow_bytes = 0;
  std::string log;  // what went wrong in the session itself
};

// The two NPTs of a Range answer "npt=A-B"; B is -1 when there is none.
std::pair<double, double> range_npts(const std::string& range) {
  if (range.rfind("npt=", 0) != 0) return {-1, -1};
  const std::size_t dash = range.find('-', 5);
  if (dash == std::string::npos) return {-1, -1};
  const std::string end = range.substr(dash + 1);
  return {std::atof(range.c_str() + 4), end.empty() ? -1.0 : std::atof(end.c_str())};
}

// One RTSP session on the server, its media interleaved on the connection.
class Session {
public:
  Session(int port, std::string url_) : client(port), url(std::move(url_)) {}

  bool setup() {
    const auto reply = client.request("SETUP " + url +
                                      " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    session = reply.headers.get("session");
    return reply.code == 200 && !session.empty();
  }
  void play(int cseq, const std::string& headers) {
    answered = false;
    cseq_wanted = cseq;
    client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + session + "\r\n" +
                headers + "\r\n");
  }
  void teardown() { client.send("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 99\r\nSession: " + session + "\r\n\r\n"); }

  // Reads for `seconds` after the answer to the PLAY sent last (or until an
  // announcement, or `silence` seconds without media once some came),
  // keeping into `seen` what follows the answer when `keep` is set.
  void read(Seen& seen, bool keep, double seconds, double silence = 1.2) {
    const auto start = Clock::now();
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    Clock::time_point last_media = start;
    for (;;) {
      if (answered && (since(answer_time) >= seconds || seen.announced)) return;
      if (!answered && since(start) > 10) {
        seen.log += "no answer to the PLAY; ";
        return;
      }
      if (answered && !seen.data.empty() && since(last_media) > silence) return;
      while (client.pending.size() >= 4 && client.pending[0] == '$') {
        const std::size_t length =
            static_cast<std::uint8_t>(client.pending[2]) << 8 | static_cast<std::uint8_t>(client.pending[3]);
        if (client.pending.size() < 4 + length) break;
        if (answered && keep) {
          seen.data.append(client.pending, 4, length);
          seen.arrivals.emplace_back(seen.data.size(), since(answer_time));
          last_media = Clock::now();
        } else if (answered) {
          seen.follow_bytes += length;
        }
        client.pending.erase(0, 4 + length);
      }
      const std::size_t head_end = client.pending.find("\r\n\r\n");
      if (!client.pending.empty() && client.pending[0] != '$' && head_end != std::string::npos) {
        const std::string head = client.pending.substr(0, head_end + 4);
        client.pending.erase(0, head_end + 4);
        if (head.rfind("ANNOUNCE ", 0) == 0) {
          if (answered && keep) seen.announced = true;
        } else if (head.find("CSeq: " + std::to_string(cseq_wanted) + "\r\n") != std::string::npos) {
          const HTTPTest::Head parsed = HTTPTest::parse_head(head);
          if (keep) {
            seen.code = parsed.code;
            seen.range = parsed.get("Range");
            seen.scale = parsed.get("Scale");
          } else {
            seen.follow_answered = parsed.code == 200;
          }
          answered = true;
          answer_time = last_media = Clock::now();
        }
        continue;
      }
      pollfd readable{client.fd, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        seen.log += "connection closed; ";
        return;
      }
      client.pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

private:
  RawClient client;
  std::string url;
  std::string session;
  int cseq_wanted = 0;
  bool answered = false;
  Clock::time_point answer_time;
};

class PlayShapes : public ::testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    const Kind& kind = GetParam();
    const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, asset_seconds);
    ASSERT_FALSE(sample.empty());
    content = TestSupport::read_file(sample);
    const TestSupport::TempDir& dir = server.dir();
    const std::string file = dir.write("clip.ts", content);
    const TestSupport::TsInspection clip = TestSupport::inspect_ts(content);
    ASSERT_GE(clip.pcrs.size(), 2u);
    origin = clip.pcrs.front().seconds;
    clip_seconds = static_cast<double>(content.size()) * 8 / TestSupport::sample_mux_rate;
    if (kind.indexer) {
      std::string out;
      ASSERT_EQ(TestSupport::run_command(
                    std::string(SORVEND_BINARY_DIR) + "/tsindexer " + kind.indexer + " '" + file + "'", out),
                0)
          << out;
      trick_clock = index_clock(file + ".hvi2");
      // A loop's pass lasts the clip's duration by its index's rate.
      Halvern::Index2::Reader reader(file + ".hvi2");
      Halvern::Index2::Block last(reader.get_block_size());
      std::uint64_t at = 0;
      ASSERT_TRUE(reader.read_last_block(last, at));
      pass_seconds = static_cast<double>(content.size()) * last.npt / static_cast<double>(last.offset);
    }
    std::string assets = "<asset id='" + std::string(kind.loop ? "clip" : kind.asset) + "' file='" + file + "' rate='" +
                         std::to_string(TestSupport::sample_mux_rate) + "'" +
                         (kind.end ? " end='" + std::to_string(configured_end) + "'" : "") + "/>";
    std::string playlists;
    if (kind.loop)
      playlists = "<playlists><playlist id='" + std::string(kind.asset) +
                  "' loop='yes'><content>clip</content></playlist></playlists>";
    dir.write("directory.xml", "<directory><assets>" + assets + "</assets>" + playlists + "</directory>\n");
    port = TestSupport::free_port(SOCK_STREAM);
    server.start(TestSupport::SorvendProcess::foreground_config(
        "  <streams><keepalive timeout='30'/></streams>\n"
        "  <groups><group><threads min='1' max='4'/><buffer size='65536'/></group></groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs><tcp id='interleaved'><filters><rtsp-interleave/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers>\n"
        "    <rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) +
        "' timeout='30'/><sessions><announce header='x-notice' value='2101 End-of-Stream Reached'/></sessions>"
        "<transports><map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports></rtsp>\n"
        "  </controllers>\n"));
    // The directory is read once the main loop runs.
    ASSERT_TRUE(TestSupport::wait_until(
        [&] {
          const int fd = TestSupport::connect_from(1, port);
          if (fd < 0) return false;
          ::close(fd);
          Session probe(port, url());
          return probe.setup();
        },
        30))
        << server.log();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << std::endl;
    }
  }

  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + GetParam().asset; }

  Seen play_row(const Row& row) {
    Seen seen;
    Session session(port, url());
    if (!session.setup()) {
      seen.log += "SETUP refused; ";
      return seen;
    }
    Seen ignored;
    if (*row.before) {
      session.play(2, row.before);
      session.read(ignored, false, 1.0, 10);
    }
    session.play(3, row.headers);
    const bool quiet = row.code != 200 || row.pace == 0;
    if (quiet) {
      session.read(seen, true, quiet_seconds, 10);
      // The next PLAY of the session plays.
      session.play(4, "Range: npt=0-\r\nScale: 1\r\n");
      session.read(ignored, false, 2.0, 0.5);
      seen.follow_answered = ignored.follow_answered;
      seen.follow_bytes = ignored.follow_bytes;
    } else {
      const auto [from, to] = range_npts(row.range);
      const double lasts = row.to_end && to >= 0 ? std::abs(to - from) / std::abs(row.pace) : 0;
      session.read(seen, true, row.to_end ? lasts + 3 : 2.5);
    }
    session.teardown();
    return seen;
  }

  void check(const Row& row, const Seen& seen) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(seen.log, "");
    EXPECT_EQ(seen.code, row.code);
    if (row.code != 200 || row.pace == 0) {
      EXPECT_EQ(seen.data.size(), 0u) << "bytes after a " << seen.code;
      EXPECT_FALSE(seen.announced) << "an announcement after a " << seen.code;
      EXPECT_TRUE(seen.follow_answered) << "the next PLAY was not answered 200";
      EXPECT_GT(seen.follow_bytes, 0u) << "the next PLAY did not play";
      if (row.code != 200) return;
    }
    const auto [want_from, want_to] = range_npts(row.range);
    const auto [from, to] = range_npts(seen.range);
    // After a first PLAY, the position stands where its pacing has got to.
    const double near = *row.before ? after_play_tolerance : answer_tolerance;
    EXPECT_NEAR(from, want_from, near) << seen.range;
    EXPECT_NEAR(to, want_to, answer_tolerance) << seen.range;
    EXPECT_EQ(seen.scale, row.scale);
    if (row.pace == 0) return;
    const TestSupport::TsInspection media = TestSupport::inspect_ts(seen.data);
    ASSERT_GE(media.pcrs.size(), 2u) << seen.data.size() << " bytes";
    const bool trick = row.pace != 1;
    // The PCRs of the media as NPTs, with when they came. A trick picture
    // carries the index's clock, a loop's next pass the clip's again.
    struct Point {
      double npt, at;
    };
    std::vector<Point> points;
    double unwrap = 0;
    for (const TestSupport::TsInspection::Pcr& pcr : media.pcrs) {
      double npt = pcr.seconds - origin - (trick ? trick_clock : 0) + unwrap;
      if (GetParam().loop && !points.empty() && std::abs(npt - points.back().npt) > clip_seconds / 2) {
        const double step = npt < points.back().npt ? clip_seconds : -clip_seconds;
        unwrap += step;
        npt += step;
      }
      const std::size_t end = (pcr.packet + 1) * 188;
      const auto came = std::lower_bound(seen.arrivals.begin(), seen.arrivals.end(), end,
                                         [](const auto& a, std::size_t n) { return a.first < n; });
      points.push_back({npt, came == seen.arrivals.end() ? seen.arrivals.back().second : came->second});
    }
    // After a first PLAY the data it had read up to its next access point
    // go out before the seek.
    std::size_t cut = 0;
    if (*row.before && !trick)
      for (std::size_t k = 1; k < points.size() && cut == 0; ++k)
        if (std::abs(points[k].npt - points[k - 1].npt) > 0.3) cut = k;
    const Point first = points[cut];
    const Point last = points.back();
    const double tolerance = trick ? trick_tolerance : pcr_tolerance;
    // A loop's NPT rises pass after pass over the same clip.
    const double in_clip = GetParam().loop ? std::fmod(from, pass_seconds) : from;
    EXPECT_NEAR(first.npt, in_clip, tolerance) << "first PCR against " << seen.range;
    if (row.to_end) {
      EXPECT_TRUE(seen.announced) << "the end was not announced";
      EXPECT_NEAR(last.npt, to, tolerance) << "last PCR against " << seen.range;
    } else {
      EXPECT_FALSE(seen.announced) << "an end was announced";
    }
    // Nothing goes past the answered end, whichever way the media run.
    if (to >= 0 && !GetParam().loop) {
      if (row.pace > 0)
        EXPECT_LE(last.npt, to + tolerance) << "media past " << seen.range;
      else
        EXPECT_GE(last.npt, to - tolerance) << "media past " << seen.range;
    }
    const double took = last.at - first.at;
    ASSERT_GT(took, 0.5) << last.npt - first.npt << " s of media";
    EXPECT_NEAR((last.npt - first.npt) / took, row.pace, std::abs(row.pace) * 0.3)
        << last.npt - first.npt << " s of media in " << took << " s";
  }

  // How far the clock of the index's trick pictures lies from the file's
  // at the same NPT: that of the first picture's PES start packet.
  double index_clock(const std::string& index) const {
    Halvern::Index2::Reader reader(index);
    Halvern::Index2::Block block(reader.get_block_size());
    for (bool more = reader.read_block(reader.get_block_size(), block); more; more = reader.read_block(0, block)) {
      if (!(block.flags & Halvern::Index2::Block::FLAG_PES_START) || block.data.size() < 188) continue;
      const TestSupport::TsInspection packet = TestSupport::inspect_ts(block.data.substr(0, 188));
      if (!packet.pcrs.empty()) return packet.pcrs.front().seconds - origin - block.npt;
    }
    return 0;
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::string content;
  double origin = 0;        // the clip's first PCR
  double clip_seconds = 0;  // its length at its rate
  double trick_clock = 0;   // see index_clock
  double pass_seconds = 0;  // of a loop
  int port = 0;
};

TEST_P(PlayShapes, AnswersDescribeWhatFollows) {
  const std::vector<Row>& rows = GetParam().rows;
  std::vector<Seen> seen(rows.size());
  std::vector<std::thread> sessions;
  for (std::size_t k = 0; k < rows.size(); ++k) sessions.emplace_back([&, k] { seen[k] = play_row(rows[k]); });
  for (std::thread& t : sessions) t.join();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::cerr << rows[k].name << ": " << seen[k].code << " " << seen[k].range << " scale " << seen[k].scale << ", "
              << seen[k].data.size() << " bytes" << std::endl;
    check(rows[k], seen[k]);
  }
}

// Shapes every kind is played with.
const char* const INSIDE = "Range: npt=1-3\r\n";
const char* const PAST = "Range: npt=100-\r\n";
const char* const REVERSED = "Range: npt=4-2\r\n";
const char* const EMPTY = "Range: npt=2-2\r\n";

INSTANTIATE_TEST_SUITE_P(
    EveryKind, PlayShapes,
    ::testing::Values(
        Kind{"WithoutIndex",
             "plain",
             nullptr,
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1-3", "", 1, true},
                 Row{"Before", "Range: npt=4-\r\n", "Range: npt=1-2.5\r\n", 200, "npt=1-2.5", "", 1, true},
                 Row{"Past", "", PAST, 457, "", "", 0, false},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, false},
                 Row{"Empty", "", EMPTY, 457, "", "", 0, false},
                 Row{"ScaleOne", "", "Range: npt=3.5-\r\nScale: 1\r\n", 200, "npt=3.5-6", "1", 1, true},
                 Row{"ScaleTwoNotTaken", "", "Range: npt=4-\r\nScale: 2\r\n", 200, "npt=4-6", "1", 1, true},
                 Row{"ScaleFourNotTakenLater", "Range: npt=3-\r\n", "Scale: 4\r\n", 200, "npt=4-6", "1", 1, true},
                 Row{"RewindNotTaken", "", "Range: npt=4-\r\nScale: -2\r\n", 200, "npt=4-6", "1", 1, true},
                 Row{"RewindRangeNotTaken", "", "Range: npt=4-0\r\nScale: -2\r\n", 457, "", "", 0, false},
                 Row{"Slow", "", "Range: npt=4-\r\nScale: 0.5\r\n", 200, "npt=4-6", "1", 1, true},
                 Row{"NotANumber", "", "Scale: fast\r\n", 200, "npt=0-6", "0", 0, false},
             }},
        Kind{"DefaultIndex",
             "indexed",
             "",
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1.436-3.355", "", 1, true},
                 Row{"Before", "Range: npt=4-\r\n", "Range: npt=1-2.5\r\n", 200, "npt=1.436-2.875", "", 1, true},
                 Row{"Past", "", PAST, 457, "", "", 0, false},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, false},
                 Row{"Empty", "", EMPTY, 457, "", "", 0, false},
                 Row{"ScaleOne", "", "Range: npt=3.5-\r\nScale: 1\r\n", 200, "npt=3.836-5.963", "1", 1, true},
                 Row{"ScaleTwo", "", "Range: npt=1-\r\nScale: 2\r\n", 200, "npt=1.436-5.963", "2", 2, false},
                 Row{"ScaleFour", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-5.963", "4", 4, false},
                 Row{"Rewind", "", "Range: npt=5-\r\nScale: -2\r\n", 200, "npt=4.796-0", "-2", -2, false},
                 Row{"RewindRange", "", "Range: npt=5-0\r\nScale: -2\r\n", 200, "npt=4.796-0", "-2", -2, false},
                 Row{"RewindRangeRunningUp", "", "Range: npt=1-4\r\nScale: -2\r\n", 457, "", "", 0, false},
                 Row{"RewindWithNothingBefore", "", "Scale: -1\r\n", 457, "", "", 0, false},
                 Row{"Slow", "", "Range: npt=4-\r\nScale: 0.5\r\n", 200, "npt=4.316-5.963", "1", 1, true},
                 Row{"SlowLater", "Range: npt=3-\r\n", "Scale: 0.5\r\n", 200, "npt=4.3-5.963", "1", 1, true},
                 Row{"NotANumber", "", "Scale: fast\r\n", 200, "npt=0-5.963", "0", 0, false},
             }},
        Kind{"PcrOnlyIndex",
             "pcr",
             "-S",
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1-3", "", 1, true},
                 Row{"Past", "", PAST, 457, "", "", 0, false},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, false},
                 Row{"ScaleFourNotTaken", "", "Range: npt=4-\r\nScale: 4\r\n", 200, "npt=4-5.963", "1", 1, true},
                 Row{"ScaleTwoNotTakenLater", "Range: npt=3-\r\n", "Scale: 2\r\n", 200, "npt=4-5.963", "1", 1, true},
                 Row{"RewindNotTaken", "", "Range: npt=4-\r\nScale: -2\r\n", 200, "npt=4-5.963", "1", 1, true},
             }},
        Kind{"SeekOnlyIndex",
             "seek",
             "-s",
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1.436-3.355", "", 1, true},
                 Row{"Past", "", PAST, 457, "", "", 0, false},
                 Row{"ScaleFour", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-5.963", "4", 4, false},
                 Row{"Rewind", "", "Range: npt=5-\r\nScale: -2\r\n", 200, "npt=4.796-0", "-2", -2, false},
             }},
        Kind{"IndexedWithAnEnd",
             "indexed-end",
             "",
             true,
             false,
             {
                 Row{"Within", "", "Range: npt=1-\r\n", 200, "npt=1.436-3.355", "", 1, true},
                 Row{"PastTheEnd", "", "Range: npt=0.5-5\r\n", 200, "npt=0.956-3.355", "", 1, true},
                 Row{"StartingPastTheEnd", "", "Range: npt=4-\r\n", 457, "", "", 0, false},
                 Row{"StartingOnTheEnd", "", "Range: npt=2.9-\r\n", 457, "", "", 0, false},
                 Row{"ScaleTwo", "", "Range: npt=0-\r\nScale: 2\r\n", 200, "npt=0-3.355", "2", 2, false},
             }},
        Kind{"UnindexedWithAnEnd",
             "plain-end",
             nullptr,
             true,
             false,
             {
                 Row{"Within", "", "Range: npt=1-\r\n", 200, "npt=1-3", "", 1, true},
                 Row{"PastTheEnd", "", "Range: npt=0.5-5\r\n", 200, "npt=0.5-3", "", 1, true},
                 Row{"StartingPastTheEnd", "", "Range: npt=4-\r\n", 457, "", "", 0, false},
             }},
        Kind{"LoopingPlaylist",
             "looped",
             "",
             false,
             true,
             {
                 Row{"FarStart", "", PAST, 200, "npt=100.196-", "", 1, false},
                 Row{"Inside", "", INSIDE, 200, "npt=1.436-3.355", "", 1, true},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, false},
                 Row{"ScaleFour", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-", "4", 4, false},
                 Row{"RewindRoundTheLoop", "", "Scale: -2\r\n", 200, "npt=5.755-", "-2", -2, false},
             }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace PlayAnswersTest
