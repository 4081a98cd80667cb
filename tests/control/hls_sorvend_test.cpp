// HTTP Live Streaming against sorvend as a real process: players that ask
// for the next segments on two connections at once, ffmpeg players in
// numbers, and the end of an asset's data.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/curl.h"
#include "support/hls_client.h"
#include "support/loopback_connect.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace HLSSorvendTest {

using TestSupport::SorvendProcess;
using Clock = std::chrono::steady_clock;

// The sample: three seconds with an access point every second, so that
// one-second segments start and end on one, at a constant mux rate.
constexpr int SAMPLE_SECONDS = 3;
constexpr int MUX_RATE = 1000000;
// Longest wait for one answer to end: far beyond a one-second segment's
// deadline (the target duration plus the send time-out).
constexpr double ANSWER_LIMIT = 30;

using Answer = TestSupport::HLSAnswer;
using TestSupport::read_more;
using TestSupport::seconds_since;
using TestSupport::send_all;

Answer read_answer(int fd, std::string& buffer, Clock::time_point start, const std::function<void()>& headed) {
  return TestSupport::read_hls_answer(fd, buffer, start, ANSWER_LIMIT, headed);
}

class HLSSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    // "sample" is indexed, "plain" the same bytes without an index, whose
    // times come from its stated rate.
    sample = server.dir() / "sample.ts";
    std::string out;
    ASSERT_EQ(
        TestSupport::run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t " +
                                     std::to_string(SAMPLE_SECONDS) +
                                     " -c:v mpeg2video -g 25 -b:v 400k -maxrate 400k -bufsize 200k -muxrate " +
                                     std::to_string(MUX_RATE) + " -f mpegts '" + sample + "'",
                                 out),
        0)
        << out;
    ASSERT_EQ(TestSupport::run_command("cp '" + sample + "' '" + server.dir() / "plain.ts" + "'", out), 0) << out;
    ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer '" + sample + "'", out), 0) << out;
    media = TestSupport::read_file(sample);
  }

  // The whole log: the cause of a failure may lie anywhere in it.
  void TearDown() override {
    if (HasFailure()) std::cerr << "sorvend log:\n" << server.log() << std::endl;
  }

  // A clip of `seconds` with an access point every `gop` frames (25 a
  // second) at a constant mux rate; its path. Indexed, it has its index
  // beside it.
  std::string make_clip(const std::string& name, double seconds, int gop, bool indexed) {
    const std::string path = server.dir() / name;
    std::ostringstream length;
    length << seconds;
    std::string out;
    EXPECT_EQ(TestSupport::run_command(
                  "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t " + length.str() +
                      " -c:v mpeg2video -g " + std::to_string(gop) +
                      " -b:v 400k -maxrate 400k -bufsize 200k -muxrate " + std::to_string(MUX_RATE) +
                      " -f mpegts '" + path + "'",
                  out),
              0)
        << out;
    if (indexed) {
      EXPECT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer '" + path + "'", out), 0)
          << out;
    }
    return path;
  }

  // assets: the directory's asset elements; target: the segments' seconds.
  void start(const std::string& assets, int target = 1) {
    server.dir().write("directory.xml", "<directory><assets>" + assets + "</assets></directory>\n");
    port = TestSupport::free_port(SOCK_STREAM);
    // Every line logged, so that the requests can be counted.
    server.start(
        TestSupport::hls_server_config(server.dir().path(),
                                       "<hls><server address=\"127.0.0.1\" port=\"" + std::to_string(port) +
                                           "\" timeout=\"90\"/><stream output=\"chunked\"/><target duration=\"" +
                                           std::to_string(target) + "\"/><reap time=\"5\"/></hls>",
                                       "  <streams><keepalive timeout=\"10\"/></streams>\n"));
    base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The directory is read just before the main loop: a playlist answers
    // only then.
    ASSERT_TRUE(TestSupport::wait_until([&] { return TestSupport::curl(base + "sample").code == 200; }, 30))
        << server.log();
  }
  std::string asset_element(const std::string& id, const std::string& file, int rate = MUX_RATE) {
    return "<asset id=\"" + id + "\" file=\"" + server.dir() / file + "\" rate=\"" + std::to_string(rate) + "\"/>";
  }
  // Requests for segment seq of the asset in the log.
  int segment_requests(const std::string& asset, int seq) {
    return server.count(" for /" + asset + ".ts?seq=" + std::to_string(seq) + "\n");
  }

  SorvendProcess server{TestSupport::sorvend_program()};
  std::string command_output;
  std::string sample;
  std::string media;
  int port = 0;
  std::string base;
};

// A player that reads HLS on two keep-alive connections: the first asks
// for seq 0, the second, a moment later, for seq 1, and each asks for the
// next segment nobody has asked for yet as soon as its answer has ended.
// The answers, by seq.
std::map<int, std::vector<Answer>> play_on_two_connections(int port, const std::string& asset, int segments) {
  std::map<int, std::vector<Answer>> answers;
  const int playlist_fd = TestSupport::connect_from(1, port);
  std::string buffer;
  std::string cookie;
  if (playlist_fd >= 0 && send_all(playlist_fd, "GET /" + asset + " HTTP/1.1\r\nHost: test\r\n\r\n")) {
    while (buffer.find("\r\n\r\n") == std::string::npos && read_more(playlist_fd, buffer, Clock::now(), ANSWER_LIMIT)) {
    }
    static const std::regex set_cookie("Set-Cookie: (session=[0-9a-f]+)");
    std::smatch match;
    if (std::regex_search(buffer, match, set_cookie)) cookie = match[1];
  }
  if (playlist_fd >= 0) ::close(playlist_fd);
  if (cookie.empty()) return answers;

  std::mutex mutex;
  std::atomic<int> next_free{0};
  // The second connection asks 0.2 s after the first one's answer began,
  // while its segment is being sent.
  std::atomic<bool> first_answered{false};
  const auto player = [&](bool second) {
    if (second) {
      TestSupport::wait_until([&] { return first_answered.load(); }, ANSWER_LIMIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int fd = TestSupport::connect_from(1, port);
    if (fd < 0) return;
    std::string pending;
    for (int seq; (seq = next_free++) < segments;) {
      const auto asked = Clock::now();
      Answer answer;
      if (send_all(fd, "GET /" + asset + ".ts?seq=" + std::to_string(seq) +
                           " HTTP/1.1\r\nHost: test\r\nCookie: " + cookie + "\r\n\r\n"))
        answer = read_answer(fd, pending, asked, [&] { first_answered = true; });
      const bool whole = answer.whole;
      {
        std::lock_guard<std::mutex> guard(mutex);
        answers[seq].push_back(std::move(answer));
      }
      if (!whole) break;
    }
    ::close(fd);
  };
  std::thread first(player, false);
  std::thread second(player, true);
  first.join();
  second.join();
  return answers;
}

// What is wrong with one player's answers; "" when every segment came once,
// whole and in its own answer, so that in seq order they join into the
// asset.
std::string fault_in(const std::map<int, std::vector<Answer>>& answers, int segments, const std::string& media) {
  std::string joined;
  for (int seq = 0; seq < segments; ++seq) {
    const auto found = answers.find(seq);
    const std::string name = "seq " + std::to_string(seq);
    if (found == answers.end() || found->second.empty()) return name + ": never answered";
    if (found->second.size() > 1) return name + ": answered " + std::to_string(found->second.size()) + " times";
    const Answer& answer = found->second.front();
    if (answer.code != 200) return name + ": answered " + std::to_string(answer.code);
    if (!answer.whole)
      return name + ": a 200 whose body never ended (" + std::to_string(answer.data.size()) + " bytes)";
    if (answer.data.empty()) return name + ": an empty 200";
    joined += answer.data;
  }
  if (joined.size() != media.size())
    return "the answers hold " + std::to_string(joined.size()) + " bytes, not " + std::to_string(media.size());
  if (joined != media) return "the answers in seq order are not the asset";
  return "";
}

// Busy loops on every processor while it lives.
class BusyMachine {
public:
  BusyMachine() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      loops.emplace_back([this] {
        unsigned long spins = 0;
        while (!stop.load(std::memory_order_relaxed)) ++spins;
        total += spins;
      });
  }
  ~BusyMachine() {
    stop = true;
    for (auto& loop : loops) loop.join();
  }

private:
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> total{0};
  std::vector<std::thread> loops;
};

// What a two-connection round plays: an asset (the sample, or a clip whose
// length is not a whole number of segments, with access points that are
// not on the segments' boundaries), indexed or not, in segments of
// `target` seconds, for `players` players, `at_once` at a time, beside a
// busy machine or a quiet one.
struct TwoConnectionCase {
  const char* name;
  double seconds;  // 0: the sample
  int gop;         // frames between access points
  bool indexed;
  int target;
  int players;
  int at_once;
  bool busy;
};

void PrintTo(const TwoConnectionCase& c, std::ostream* os) { *os << c.name; }

class HLSTwoConnections : public HLSSorvend, public ::testing::WithParamInterface<TwoConnectionCase> {};

TEST_P(HLSTwoConnections, EveryAnswerCarriesItsOwnSegmentWhateverThePlayersTiming) {
  const TwoConnectionCase& c = GetParam();
  std::string asset = "sample";
  std::string bytes = media;
  if (c.seconds > 0) {
    asset = c.indexed ? "clip" : "plain-clip";
    bytes = TestSupport::read_file(make_clip(asset + ".ts", c.seconds, c.gop, c.indexed));
  }
  ASSERT_NO_FATAL_FAILURE(start(asset_element("sample", "sample.ts") + asset_element(asset, asset + ".ts"), c.target));
  const double seconds = static_cast<double>(bytes.size()) * 8 / MUX_RATE;
  const int segments = static_cast<int>(std::ceil(seconds / c.target));
  std::optional<BusyMachine> busy;
  if (c.busy) busy.emplace();
  std::vector<std::string> faults(static_cast<std::size_t>(c.players));
  for (int wave = 0; wave < c.players / c.at_once; ++wave) {
    std::vector<std::thread> players;
    for (int i = wave * c.at_once; i < (wave + 1) * c.at_once; ++i)
      players.emplace_back([&, i] {
        faults[static_cast<std::size_t>(i)] = fault_in(play_on_two_connections(port, asset, segments), segments, bytes);
      });
    for (auto& player : players) player.join();
  }
  int failed = 0;
  for (int i = 0; i < c.players; ++i)
    if (!faults[static_cast<std::size_t>(i)].empty()) {
      ++failed;
      ADD_FAILURE() << "player " << i << ": " << faults[static_cast<std::size_t>(i)];
    }
  EXPECT_EQ(failed, 0) << "of " << c.players << " players";
  EXPECT_EQ(server.count("Connection for session exists"), 0);
}

// 3.04 s in segments of 1 s, 6.5 s in segments of 5 s: the last segment is
// short (the first lasts 0.0125 s, a boundary's slack of the one before), and
// with an access point every 0.48 s a seek near a boundary lands elsewhere
// than where the segment before it ended.
INSTANTIATE_TEST_SUITE_P(
    , HLSTwoConnections,
    ::testing::Values(TwoConnectionCase{"OnAQuietOne", 0, 25, true, 1, 50, 10, false},
                      TwoConnectionCase{"BesideABusyMachine", 0, 25, true, 1, 50, 10, true},
                      TwoConnectionCase{"IndexedPartSegmentsOf1s", 3.04, 12, true, 1, 10, 10, false},
                      TwoConnectionCase{"IndexedPartSegmentsOf1sBesideABusyMachine", 3.04, 12, true, 1, 10, 10, true},
                      TwoConnectionCase{"UnindexedPartSegmentsOf1s", 3.04, 12, false, 1, 10, 10, false},
                      TwoConnectionCase{"UnindexedPartSegmentsOf1sBesideABusyMachine", 3.04, 12, false, 1, 10, 10,
                                        true},
                      TwoConnectionCase{"IndexedPartSegmentsOf5s", 6.5, 12, true, 5, 10, 10, false},
                      TwoConnectionCase{"IndexedPartSegmentsOf5sBesideABusyMachine", 6.5, 12, true, 5, 10, 10, true},
                      TwoConnectionCase{"UnindexedPartSegmentsOf5s", 6.5, 12, false, 5, 10, 10, false},
                      TwoConnectionCase{"UnindexedPartSegmentsOf5sBesideABusyMachine", 6.5, 12, false, 5, 10, 10,
                                        true}),
    [](const ::testing::TestParamInfo<TwoConnectionCase>& c) { return std::string(c.param.name); });

// Ten ffmpeg players at once copy an asset, indexed or not: each copy has
// the asset's duration and decodes without a warning, each took about as
// long as the asset plays, and each segment was asked for once a player.
class HLSFfmpegPlayers : public HLSSorvend, public ::testing::WithParamInterface<const char*> {};

TEST_P(HLSFfmpegPlayers, TenAtOnceCopyTheAssetWholeInItsOwnTime) {
  const std::string asset = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(asset_element("sample", "sample.ts") + asset_element("plain", "plain.ts")));
  constexpr int PLAYERS = 10;
  struct Copy {
    int status = -1;
    std::string out;
    double seconds = 0;
  };
  std::vector<Copy> copies(PLAYERS);
  std::vector<std::thread> players;
  for (int i = 0; i < PLAYERS; ++i)
    players.emplace_back([&, i] {
      const auto begun = Clock::now();
      copies[i].status =
          TestSupport::run_command("ffmpeg -hide_banner -v warning -y -i " + base + asset + " -c copy '" +
                                       server.dir() / ("copy" + std::to_string(i) + ".ts") + "'",
                                   copies[i].out);
      copies[i].seconds = seconds_since(begun);
    });
  for (auto& player : players) player.join();
  for (int i = 0; i < PLAYERS; ++i) {
    SCOPED_TRACE("player " + std::to_string(i));
    const std::string copy = server.dir() / ("copy" + std::to_string(i) + ".ts");
    EXPECT_EQ(copies[i].status, 0) << copies[i].out;
    EXPECT_EQ(copies[i].out, "");
    std::string out;
    EXPECT_EQ(TestSupport::run_command("ffmpeg -hide_banner -v warning -i '" + copy + "' -f null -", out), 0);
    EXPECT_EQ(out, "") << "decoding the copy";
    ASSERT_EQ(TestSupport::run_command(
                  "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + copy + "'", out),
              0)
        << out;
    EXPECT_NEAR(std::atof(out.c_str()), SAMPLE_SECONDS, 0.3) << out;
    // Paced: the last segment cannot come before the asset has played
    // (its first segment goes out at once); and no waits on the way.
    EXPECT_GE(copies[i].seconds, SAMPLE_SECONDS - 1.0);
    EXPECT_LT(copies[i].seconds, 3.0 * SAMPLE_SECONDS + 20.0);
  }
  for (int seq = 0; seq < SAMPLE_SECONDS; ++seq) EXPECT_EQ(segment_requests(asset, seq), PLAYERS) << "seq " << seq;
  EXPECT_EQ(segment_requests(asset, SAMPLE_SECONDS), 0);
  EXPECT_EQ(server.count("Connection for session exists"), 0);
}

INSTANTIATE_TEST_SUITE_P(, HLSFfmpegPlayers, ::testing::Values("sample", "plain"),
                         [](const ::testing::TestParamInfo<const char*>& asset) {
                           return std::string(asset.param) == "sample" ? "Indexed" : "Unindexed";
                         });

// An asset whose stated rate is a fifth of its real one, indexed after
// sorvend started: its playlist lists segments of 5 s past its index's
// last time. The first segment carries the data up to the index's last
// block; the next ones, whose ends the index places there too, are empty;
// the last carries what follows that block. Those after the first are
// answered at once, and all join into the asset.
TEST_F(HLSSorvend, ASegmentPastTheEndOfTheDataIsAnsweredAtOnce) {
  ASSERT_EQ(TestSupport::run_command("cp '" + sample + "' '" + server.dir() / "late.ts" + "'", command_output), 0)
      << command_output;
  ASSERT_NO_FATAL_FAILURE(
      start(asset_element("sample", "sample.ts") + asset_element("late", "late.ts", MUX_RATE / 5), 5));
  ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer '" + server.dir() / "late.ts" + "'",
                                     command_output),
            0)
      << command_output;
  const int fd = TestSupport::connect_from(1, port);
  ASSERT_GE(fd, 0);
  std::string buffer;
  const auto listed = Clock::now();
  ASSERT_TRUE(send_all(fd, "GET /late HTTP/1.1\r\nHost: test\r\n\r\n"));
  while (buffer.find("ENDLIST") == std::string::npos) ASSERT_TRUE(read_more(fd, buffer, listed, ANSWER_LIMIT));
  const double playlist_seconds = seconds_since(listed);
  int segments = 0;
  while (buffer.find("/late.ts?seq=" + std::to_string(segments) + "\n") != std::string::npos) ++segments;
  ASSERT_GE(segments, 3) << buffer;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(buffer, match, std::regex("Set-Cookie: (session=[0-9a-f]+)"))) << buffer;
  const std::string cookie = match.str(1);
  buffer.clear();

  std::vector<Answer> answers(static_cast<std::size_t>(segments));
  std::vector<double> seconds(answers.size());
  for (std::size_t seq = 0; seq < answers.size(); ++seq) {
    const auto asked = Clock::now();
    ASSERT_TRUE(send_all(
        fd, "GET /late.ts?seq=" + std::to_string(seq) + " HTTP/1.1\r\nHost: test\r\nCookie: " + cookie + "\r\n\r\n"));
    answers[seq] = read_answer(fd, buffer, asked, [] {});
    seconds[seq] = seconds_since(asked);
  }
  ::close(fd);
  std::string joined;
  for (std::size_t seq = 0; seq < answers.size(); ++seq) {
    SCOPED_TRACE("seq " + std::to_string(seq));
    EXPECT_EQ(answers[seq].code, 200);
    EXPECT_TRUE(answers[seq].whole);
    if (seq == 0) {
      EXPECT_GT(answers[seq].data.size(), media.size() / 2);
    } else if (seq + 1 < answers.size()) {
      EXPECT_EQ(answers[seq].data.size(), 0u);
    } else {
      EXPECT_GT(answers[seq].data.size(), 0u);
    }
    joined += answers[seq].data;
  }
  EXPECT_TRUE(joined == media) << "the answers hold " << joined.size() << " bytes, the asset " << media.size();
  // Within a second, and more only as long as the machine made the
  // playlist take.
  for (std::size_t seq = 1; seq < answers.size(); ++seq)
    EXPECT_LT(seconds[seq], 1.0 + 10 * playlist_seconds)
        << "seq " << seq << "; the playlist took " << playlist_seconds << " s";
}

// An asset whose file has gone is answered as the HTTP front end answers
// it, 404 with an Error line that names the file, to curl asking as a
// player would: for its playlist and a segment, first and with the session
// of a playlist it got while the file was there.
TEST_F(HLSSorvend, AnAssetWhoseFileHasGoneIs404AndTheLogNamesIt) {
  const std::string gone = server.dir() / "gone.ts";
  ASSERT_EQ(TestSupport::run_command("cp '" + sample + "' '" + gone + "'", command_output), 0) << command_output;
  ASSERT_NO_FATAL_FAILURE(start(asset_element("sample", "sample.ts") + asset_element("gone", "gone.ts")));
  const std::string cookies = server.dir() / "cookies";
  ASSERT_EQ(TestSupport::curl(base + "gone", "-c '" + cookies + "'").code, 200);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  const std::string named = gone + ": No such file or directory";
  const struct {
    const char* what;
    std::string url;
    std::string options;
  } cases[] = {
      {"a playlist", base + "gone", ""},
      {"the session's playlist again", base + "gone", "-b '" + cookies + "'"},
      {"a segment", base + "gone.ts?seq=0", ""},
      {"a segment of the session", base + "gone.ts?seq=0", "-b '" + cookies + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server.count(named);
    const TestSupport::CurlReply reply = TestSupport::curl(c.url, c.options + " --max-time 10");
    EXPECT_EQ(reply.exit_status, 0);
    EXPECT_EQ(reply.code, 404);
    EXPECT_TRUE(TestSupport::wait_until([&] { return server.count(named) > before; }, 10));
  }
  EXPECT_EQ(TestSupport::curl(base + "sample").code, 200);
}

}  // namespace HLSSorvendTest
