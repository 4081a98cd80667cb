// HTTP Live Streaming of encodes whose key frames lie at any distance from
// the segments' boundaries, against sorvend as a real process: x264's
// defaults (key frames 10 s apart), a fixed 10 s, 4 s and 0.5 s, each with
// the default index and one of 37-byte blocks, in segments of 2, 6 and 10 s.
// The segments end on access points where there are any after them, so a
// segment may run on over several target durations, or hold nothing at all.
// A player that fetches the listed segments in turn on one connection, or
// the next ones ahead on two, gets every one answered 200, each ending
// within the target plus the send time-out of its turn (an empty one too),
// and the answers join into the asset byte for byte; ffmpeg, playing each
// playlist to its end, decodes every picture of the asset.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/hls_client.h"
#include "support/loopback_connect.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

// Named: the test sources are compiled several to a unit.
namespace HLSKeyFramesSorvendTest {
namespace {

using Clock = TestSupport::SteadyClock;
using TestSupport::HLSAnswer;

constexpr int targets[] = {2, 6, 10};
// Seconds a segment may take past its turn beyond the target duration. The
// rows run side by side on a sanitized server, and a segment that holds
// 10 s of data at a target of 2 s goes out in real time: the default of 10 s
// would leave it a margin that a busy machine takes.
constexpr double send_timeout = 20;
// The longest wait for one answer: a bound on a hang only.
constexpr double answer_limit = 120;

struct Encode {
  const char* name;
  const char* video;  // ffmpeg's video options
  int seconds;
  int fps;
  double key_spacing;  // seconds between key frames, at most
};

const Encode encodes[] = {
    {"x264-defaults", "-c:v libx264", 20, 25, 10},
    {"x264-g250", "-c:v libx264 -g 250 -sc_threshold 0", 30, 25, 10},
    {"x264-g100", "-c:v libx264 -g 100 -sc_threshold 0", 14, 25, 4},
    {"x264-g12", "-c:v libx264 -g 12 -sc_threshold 0", 13, 24, 0.5},
};

// The encode, made once per build directory.
std::string encoded(const Encode& encode) {
  return TestSupport::made_once(std::string("hls-keys-") + encode.name + ".ts", [&](const std::string& path) {
    std::ostringstream command;
    command << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=" << encode.fps << " -t "
            << encode.seconds << " -pix_fmt yuv420p " << encode.video << " -f mpegts '" << path << "'";
    return command.str();
  });
}

// The decoded pictures' checksums, in order, as ffmpeg's framemd5 writes
// them into `path`; empty when there is no such file.
std::vector<std::string> picture_sums(const std::string& path) {
  std::vector<std::string> sums;
  std::istringstream lines(TestSupport::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t comma = line.rfind(',');
    sums.push_back(line.substr(comma == std::string::npos ? 0 : comma + 1));
  }
  return sums;
}

// ffmpeg's decoding of `input` into framemd5 lines in `output`; its
// warnings and errors, with its exit status when that is not 0.
std::string decode(const std::string& input, const std::string& output) {
  std::string said;
  const int status = TestSupport::run_command(
      "ffmpeg -hide_banner -v warning -y -i '" + input + "' -map 0:v -f framemd5 '" + output + "'", said);
  if (status != 0) said += "(exit status " + std::to_string(status) + ")";
  return said;
}

// The largest distance between key frames of the file, as ffprobe finds
// them; -1 when it cannot.
double key_spacing_of(const std::string& path) {
  std::string out;
  if (TestSupport::run_command("ffprobe -v error -select_streams v -skip_frame nokey -show_entries frame=pts_time "
                               "-of csv=p=0 '" +
                                   path + "'",
                               out) != 0)
    return -1;
  std::istringstream lines(out);
  double spacing = -1, last = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const double t = std::atof(line.c_str());
    if (last >= 0) spacing = std::max(spacing, t - last);
    last = t;
  }
  return spacing;
}

// One session's asset: an encode indexed with tsindexer's default blocks
// or with 37-byte ones, in segments of one target duration.
struct Row {
  const Encode* encode;
  bool small_blocks;
  int target;
  std::string asset() const { return std::string(encode->name) + (small_blocks ? "-b37" : ""); }
  std::string name() const { return asset() + " in " + std::to_string(target) + " s segments"; }
};

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const Encode& encode : encodes)
    for (bool small_blocks : {false, true})
      for (int target : targets) rows.push_back({&encode, small_blocks, target});
  return rows;
}

// A segment's answer, with when it was asked for and when it ended, in
// seconds since the session began.
struct Fetched {
  HLSAnswer answer;
  double asked = -1;
  double ended = -1;
};

// A player that fetches the playlist's segments: on one connection in
// turn, or on two, each asking for the next segment nobody has asked for
// yet as soon as its answer has ended, the second starting once the first
// answer's head is in (a player fetching ahead). The answers by seq; none
// when the playlist could not be had.
std::vector<Fetched> fetch_segments(int port, const std::string& asset, int connections) {
  const TestSupport::HLSPlaylist playlist = TestSupport::fetch_hls_playlist(port, "/" + asset, answer_limit);
  if (playlist.answer.code != 200 || playlist.cookie.empty() || playlist.segments.empty()) return {};
  std::vector<Fetched> fetched(playlist.segments.size());
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> headed{false};
  const auto begun = Clock::now();
  const auto player = [&](bool second) {
    if (second && !TestSupport::wait_until([&] { return headed.load(); }, answer_limit)) return;
    const int fd = TestSupport::connect_from(1, port);
    if (fd < 0) return;
    std::string pending;
    for (std::size_t seq; (seq = next++) < fetched.size();) {
      Fetched got;
      got.asked = TestSupport::seconds_since(begun);
      const auto asked = Clock::now();
      if (TestSupport::send_all(fd, "GET " + playlist.segments[seq] +
                                        " HTTP/1.1\r\nHost: test\r\nCookie: " + playlist.cookie + "\r\n\r\n"))
        got.answer = TestSupport::read_hls_answer(fd, pending, asked, answer_limit, [&] { headed = true; });
      got.ended = TestSupport::seconds_since(begun);
      const bool whole = got.answer.whole;
      {
        std::lock_guard<std::mutex> guard(mutex);
        fetched[seq] = std::move(got);
      }
      if (!whole) break;
    }
    ::close(fd);
  };
  std::vector<std::thread> players;
  for (int i = 0; i < connections; ++i) players.emplace_back(player, i > 0);
  for (std::thread& p : players) p.join();
  return fetched;
}

// What one session's answers show.
struct Judged {
  std::string fault;  // "" when none
  int segments = 0;
  int empty = 0;
  double longest = 0;        // seconds from an answer's turn to its end
  double longest_empty = 0;  // the same for one with an empty body
};

// A segment's turn comes when it is asked for, or, asked for ahead, when
// the answer to the segment before it has ended.
Judged judge(const std::vector<Fetched>& fetched, const std::string& media, double limit) {
  Judged judged;
  const auto fail = [&](const std::string& fault) {
    judged.fault = fault;
    return judged;
  };
  if (fetched.empty()) return fail("no playlist");
  std::string joined;
  double before = 0;
  for (std::size_t seq = 0; seq < fetched.size(); ++seq) {
    const Fetched& got = fetched[seq];
    const std::string name = "seq " + std::to_string(seq);
    if (got.asked < 0) return fail(name + ": never asked for");
    if (got.answer.code != 200) return fail(name + ": answered " + std::to_string(got.answer.code));
    if (!got.answer.whole)
      return fail(name + ": a body that never ended (" + std::to_string(got.answer.data.size()) + " bytes in " +
                  std::to_string(got.ended - got.asked) + " s)");
    const double taken = got.ended - std::max(got.asked, before);
    if (taken > limit)
      return fail(name + ": ended " + std::to_string(taken) + " s after its turn, past " + std::to_string(limit) +
                  " s");
    judged.longest = std::max(judged.longest, taken);
    if (got.answer.data.empty()) {
      ++judged.empty;
      judged.longest_empty = std::max(judged.longest_empty, taken);
    }
    before = got.ended;
    joined += got.answer.data;
  }
  judged.segments = static_cast<int>(fetched.size());
  if (joined.size() != media.size())
    judged.fault =
        "the answers hold " + std::to_string(joined.size()) + " bytes, the asset " + std::to_string(media.size());
  else if (joined != media)
    judged.fault = "the answers in seq order are not the asset";
  return judged;
}

class HLSKeyFrames : public ::testing::Test {
protected:
  void SetUp() override {
    // Each encode twice, under its own name with tsindexer's default
    // blocks and with "-b37" with 37-byte ones, each beside its index.
    std::string assets;
    for (const Encode& encode : encodes) {
      const std::string made = encoded(encode);
      ASSERT_FALSE(made.empty());
      ASSERT_NEAR(key_spacing_of(made), encode.key_spacing, 0.1) << encode.name << ": not the spacing its row is for";
      media[encode.name] = TestSupport::read_file(made);
      for (bool small_blocks : {false, true}) {
        const std::string asset = std::string(encode.name) + (small_blocks ? "-b37" : "");
        const std::string path = server.dir() / (asset + ".ts");
        std::string out;
        ASSERT_EQ(TestSupport::run_command("cp '" + made + "' '" + path + "' && " + SORVEND_BINARY_DIR + "/tsindexer " +
                                               (small_blocks ? "-Ib 37 '" : "'") + path + "'",
                                           out),
                  0)
            << out;
        assets += "<asset id=\"" + asset + "\" file=\"" + path + "\"/>";
      }
    }
    server.dir().write("directory.xml", "<directory><assets>" + assets + "</assets></directory>\n");
    // One controller for each target duration.
    std::string controllers;
    for (int target : targets) {
      ports[target] = TestSupport::free_port(SOCK_STREAM);
      std::ostringstream element;
      element << "<hls id=\"hls" << target << "\"><server address=\"127.0.0.1\" port=\"" << ports[target]
              << "\" timeout=\"90\"/><stream output=\"chunked\"/><target duration=\"" << target
              << "\"/><send timeout=\"" << send_timeout << "\"/></hls>";
      controllers += element.str();
    }
    server.start(TestSupport::hls_server_config(server.dir().path(), controllers));
    // The directory is read just before the main loop: a playlist answers
    // only then.
    ASSERT_TRUE(TestSupport::wait_until(
        [&] {
          return TestSupport::fetch_hls_playlist(ports[targets[0]], std::string("/") + encodes[0].name, 10)
                     .answer.code == 200;
        },
        120))
        << server.log();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "sorvend log:\n" << server.log() << std::endl;
  }

  // Fetches every row's segments at once, `connections` to a player, and
  // judges them.
  void fetch_all(int connections) {
    const std::vector<Row> rows = all_rows();
    std::vector<Judged> judged(rows.size());
    std::vector<std::thread> sessions;
    for (std::size_t i = 0; i < rows.size(); ++i)
      sessions.emplace_back([&, i] {
        const Row& row = rows[i];
        judged[i] = judge(fetch_segments(ports[row.target], row.asset(), connections), media[row.encode->name],
                          row.target + send_timeout);
      });
    for (std::thread& session : sessions) session.join();
    int segments = 0, empty = 0;
    double longest = 0, longest_empty = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(judged[i].fault, "") << rows[i].name();
      segments += judged[i].segments;
      empty += judged[i].empty;
      longest = std::max(longest, judged[i].longest - rows[i].target);
      longest_empty = std::max(longest_empty, judged[i].longest_empty);
    }
    std::cout << std::fixed << std::setprecision(2) << rows.size() << " sessions on " << connections
              << " connection(s): " << segments << " segments, " << empty
              << " of them empty; the longest past the target of its turn " << longest << " s, the longest empty one "
              << longest_empty << " s after its turn" << std::endl;
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::map<int, int> ports;                  // by target duration
  std::map<std::string, std::string> media;  // the encodes' bytes, by name
};

TEST_F(HLSKeyFrames, SegmentsFetchedInTurnOnOneConnectionJoinIntoTheAsset) { fetch_all(1); }

TEST_F(HLSKeyFrames, SegmentsFetchedAheadOnTwoConnectionsJoinIntoTheAsset) { fetch_all(2); }

TEST_F(HLSKeyFrames, FfmpegPlaysEveryPictureOfEachPlaylist) {
  std::map<std::string, std::vector<std::string>> expected;
  for (const Encode& encode : encodes) {
    const std::string sums = server.dir() / (std::string(encode.name) + ".framemd5");
    ASSERT_EQ(decode(server.dir() / (std::string(encode.name) + ".ts"), sums), "");
    expected[encode.name] = picture_sums(sums);
    ASSERT_EQ(expected[encode.name].size(), static_cast<std::size_t>(encode.seconds * encode.fps)) << encode.name;
  }
  const std::vector<Row> rows = all_rows();
  struct Played {
    std::string said;
    std::vector<std::string> sums;
  };
  std::vector<Played> played(rows.size());
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < rows.size(); ++i)
    players.emplace_back([&, i] {
      const Row& row = rows[i];
      const std::string sums = server.dir() / ("played-" + std::to_string(i) + ".framemd5");
      played[i].said = decode("http://127.0.0.1:" + std::to_string(ports[row.target]) + "/" + row.asset(), sums);
      played[i].sums = picture_sums(sums);
    });
  for (std::thread& player : players) player.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name());
    EXPECT_EQ(played[i].said, "");
    const std::vector<std::string>& want = expected[rows[i].encode->name];
    EXPECT_EQ(played[i].sums.size(), want.size()) << "pictures decoded";
    EXPECT_TRUE(played[i].sums == want) << "the pictures are not the asset's";
  }
}

}  // namespace
}  // namespace HLSKeyFramesSorvendTest
