// Trick play over indexes that tsindexer wrote with small blocks (-Ib 37,
// 64, 100) and with the default ones, as RTSP clients of one real sorvend
// see it, over RTP to a UDP port and interleaved in the RTSP connection:
// MPEG-2 and H.264 clips played at Scale 4 and -4 from either side of the
// middle send pictures that ffprobe decodes, at the answered speed, from
// the first seconds on; the session then plays at Scale 1; a seek lands on
// an access point; and the server names no overflow nor any index lookup
// that gave up. And seeks at every 0.05 s of clips of several GOP shapes
// land, at every block size, where the default index lands them.
//
// Speeds are measured against the RTP time stamps, when the stream's
// schedule had each packet due, not when it arrived: a machine too busy to
// send or read on time moves neither side of the measure.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/http_fixture.h"
#include "control/rtp_pictures.h"
#include "media/index2/block.h"
#include "media/index2/reader.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/seek_clips.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

// Named: the test sources are compiled several to a unit.
namespace SmallBlocksTrickSorvendTest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int clip_seconds = 30;
constexpr std::size_t ts_packet = RTPPictures::TS_PACKET;
constexpr std::size_t rtp_header = 12;
// What a play is judged on: the data its stream had due within this many
// seconds of its first packet.
constexpr double judged = 4.0;
// The pace is fitted from here on: the first frame goes out at once, the
// schedule of those after it settles from it.
constexpr double settle = 0.5;
// How long a play may take to put that much out on a loaded machine: a
// bound only a stream that sends nothing reaches.
constexpr double wall_limit = 60;
// The access points of the sample clips lie 0.48 s apart; an H.264 trick
// frame is stamped with its NPT's whole seconds only. A frame is the first
// access point at or beyond the NPT due, so the pictures lie within a step
// or two of the Scale's line, and its slope over the 3.5 s fitted is off
// by less than a second a second.
constexpr double pace_tolerance = 1.0;
// Where a seek asks to start, and how much of normal play after it is read.
constexpr double seek_to = 7.3;
constexpr double seek_watched = 1.0;
// Sessions played at once.
constexpr int side_by_side = 12;

using RTPPictures::Picture;

// What one play brought.
struct Watched {
  int code = 0;
  std::string scale;
  std::vector<Picture> pictures;
  std::string ts;  // the transport stream of the packets due within `judged`
  double due = 0;  // of the last packet
  std::string failure;
};

// One RTSP session of a clip, its media over RTP to a UDP port or
// interleaved in the connection: requests, their answers and the RTP
// packets in between, read as they come.
class Session {
public:
  Session(int port, std::string url_, bool udp_) : client(port), url(std::move(url_)) {
    if (udp_) udp = std::make_unique<TestSupport::UdpReceiver>();
  }

  bool setup(std::string& failure) {
    const std::string transport =
        udp ? "RTP/AVP;unicast;client_port=" + std::to_string(udp->port()) + "-" + std::to_string(udp->port() + 1)
            : "RTP/AVP/TCP;unicast;interleaved=0-1";
    const HTTPTest::Head head = request("SETUP", "Transport: " + transport + "\r\n");
    session = head.get("Session");
    session = session.substr(0, session.find(';'));
    if (head.code != 200 || session.empty()) failure = "SETUP answered " + std::to_string(head.code);
    return failure.empty();
  }

  // A request of the session and its answer (an empty head when none comes
  // in time); media meanwhile is taken only while a play is watched.
  HTTPTest::Head request(const std::string& method, const std::string& headers) {
    const int wanted = ++cseq;
    client.send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(wanted) + "\r\n" +
                (session.empty() ? "" : "Session: " + session + "\r\n") + headers + "\r\n");
    const auto begun = Clock::now();
    while (Clock::now() - begun < std::chrono::seconds(20)) {
      if (answer.code && answered == wanted) return std::exchange(answer, HTTPTest::Head{});
      if (!pump(50)) break;
    }
    return {};
  }

  // The session's first PLAY: sends it and takes what follows until the
  // data is due `seconds` after its first packet. Nothing flows before it,
  // so every packet from its sending on is its own: also those that a
  // client reading late finds with the answer, or ahead of it over UDP.
  Watched play(const std::string& headers, double seconds) {
    Watched result;
    watching = &result;
    watch_until = seconds;
    clock.restart();
    const HTTPTest::Head head = request("PLAY", headers);
    result.code = head.code;
    result.scale = head.get("Scale");
    if (head.code != 200) {
      watching = nullptr;
      return result;
    }
    const auto start = Clock::now();
    while (result.failure.empty() && result.due < seconds) {
      if (Clock::now() - start > std::chrono::duration<double>(wall_limit)) {
        result.failure =
            "the data was due " + std::to_string(result.due) + " s on after " + std::to_string(wall_limit) + " s";
        break;
      }
      if (!pump(20)) result.failure = "the connection ended";
    }
    watching = nullptr;
    return result;
  }

private:
  // Takes what has come, waiting up to `ms` for more; false when the
  // connection has ended.
  bool pump(int ms) {
    pollfd ready[2] = {{client.fd, POLLIN, 0}, {udp ? udp->socket.fd : -1, POLLIN, 0}};
    if (::poll(ready, 2, ms) > 0) {
      if (ready[0].revents) {
        char buffer[65536];
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        client.pending.append(buffer, static_cast<std::size_t>(n));
      }
      char datagram[65536];
      for (ssize_t n; udp && (n = udp->socket.crecvfrom(datagram, sizeof datagram, MSG_DONTWAIT, nullptr)) > 0;)
        take_rtp(std::string(datagram, static_cast<std::size_t>(n)));
    }
    RTPPictures::split_rtsp(
        client.pending, [this](const std::string& packet) { take_rtp(packet); },
        [this](const HTTPTest::Head& head, const std::string&) {
          if (!head.code) return;
          answer = head;
          answered = std::atoi(head.get("CSeq").c_str());
        });
    return true;
  }

  void take_rtp(const std::string& packet) {
    if (!watching) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
    if (packet.size() < rtp_header || (p[0] & 0xc0) != 0x80 || (packet.size() - rtp_header) % ts_packet != 0) {
      watching->failure = "an RTP packet of " + std::to_string(packet.size()) + " bytes not of whole TS packets";
      return;
    }
    watching->due = clock.due_of(p);
    if (watching->due > watch_until) return;
    watching->ts.append(packet, rtp_header, std::string::npos);
    RTPPictures::add_pictures(p + rtp_header, packet.size() - rtp_header, watching->due, watching->pictures);
  }

  TestSupport::RawClient client;
  std::unique_ptr<TestSupport::UdpReceiver> udp;
  std::string url;
  std::string session;
  int cseq = 0;
  HTTPTest::Head answer;
  int answered = 0;
  Watched* watching = nullptr;
  double watch_until = 0;
  RTPPictures::DueClock clock;
};

struct Asset {
  std::string id;
  TestSupport::SampleVideo video;
  int block_size;  // 0: tsindexer's default
};

// A trick play of an asset: its Scale, where it starts, and how its media
// travel.
struct Row {
  const Asset* asset;
  int scale;
  double from;
  bool udp;
  std::string name() const {
    char from_text[16];
    std::snprintf(from_text, sizeof from_text, "%g", from);
    return asset->id + " at " + std::to_string(scale) + " from " + from_text + (udp ? " over UDP" : " interleaved");
  }
};

// What the rows' sessions saw.
struct Outcome {
  Watched trick;
  int resumed = 0;  // the answer to the PLAY at Scale 1 after it
  std::string failure;
};

Outcome play_row(int port, const Row& row) {
  Outcome out;
  Session session(port, "rtsp://127.0.0.1:" + std::to_string(port) + "/" + row.asset->id, row.udp);
  if (!session.setup(out.failure)) return out;
  char range[64];
  std::snprintf(range, sizeof range, "Range: npt=%.2f-\r\n", row.from);
  out.trick = session.play(std::string(range) + "Scale: " + std::to_string(row.scale) + "\r\n", judged);
  out.resumed = session.request("PLAY", "Scale: 1\r\n").code;
  session.request("TEARDOWN", "");
  return out;
}

// The first video picture after a seek of a fresh session: the PTS of the
// first video PES packet that starts in what arrived (no tables need come
// before it, as a player would need them).
struct Landing {
  std::string failure;
  double pts = -1;
};

Landing seek_row(int port, const Asset& asset) {
  Landing landing;
  Session session(port, "rtsp://127.0.0.1:" + std::to_string(port) + "/" + asset.id, false);
  if (!session.setup(landing.failure)) return landing;
  char range[64];
  std::snprintf(range, sizeof range, "Range: npt=%.2f-\r\n", seek_to);
  const Watched watched = session.play(range, seek_watched);
  session.request("TEARDOWN", "");
  if (watched.code != 200 || !watched.failure.empty()) {
    landing.failure = "PLAY answered " + std::to_string(watched.code) + " " + watched.failure;
    return landing;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(watched.ts.data());
  for (std::size_t at = 0; at + ts_packet <= watched.ts.size(); at += ts_packet) {
    TestSupport::PesStart start;
    // Video streams are 0xE0 to 0xEF.
    if (!TestSupport::read_pes_start(bytes + at, start) || (start.stream_id & 0xf0) != 0xe0 || start.pts < 0) continue;
    landing.pts = static_cast<double>(start.pts) / 90000.0;
    return landing;
  }
  landing.failure = "no video picture after the seek";
  return landing;
}

class SmallBlocksTrickPlay : public ::testing::Test {
protected:
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
    }
  }

  // Starts the server on the assets listed (directory entries) and waits
  // until it describes `first`, one of them; its RTSP port, 0 on failure.
  int start(const std::string& listed, const std::string& first) {
    const TestSupport::TempDir& dir = server.dir();
    dir.write("directory.xml", "<directory><assets>" + listed + "</assets></directory>\n");
    const int port = TestSupport::free_port(SOCK_STREAM);
    server.start(TestSupport::SorvendProcess::foreground_config(
        "  <streams><keepalive timeout='60'/></streams>\n"
        "  <groups><group><threads min='1' max='4'/><buffer size='262144' count='4'/></group></groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs><udp id='rtp'><filters><rtp/></filters></udp>\n"
        "    <tcp id='interleaved'><filters><rtp/><rtsp-interleave/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers><rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) +
        "' timeout='60' max-per-address='0'/><transports><map transport='RTP/AVP' output='rtp' score='2'/>"
        "<map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports>"
        "<describe><response type='application/sdp'>v=0</response></describe></rtsp></controllers>\n"));
    if (!TestSupport::wait_until_described(port, "rtsp://127.0.0.1:" + std::to_string(port) + "/" + first)) return 0;
    return port;
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
};

TEST_F(SmallBlocksTrickPlay, EveryBlockSizePlaysAtTheScaleAndSeeksToAnAccessPoint) {
  const TestSupport::TempDir& dir = server.dir();
  std::vector<Asset> assets;
  std::map<std::string, std::vector<double>> key_frames;  // by asset: the clip's, pts
  std::string listed;
  for (const auto& [codec, video] :
       {std::pair{"mpeg2", TestSupport::SampleVideo::MPEG2}, std::pair{"h264", TestSupport::SampleVideo::H264}}) {
    const std::string sample = TestSupport::sample_stream(video, clip_seconds);
    ASSERT_FALSE(sample.empty());
    std::vector<double> keys;
    for (auto& f : TestSupport::ffprobe_entries(sample, "packet=pts_time,flags", "-select_streams v:0"))
      if (f["flags"].find('K') != std::string::npos) keys.push_back(std::atof(f["pts_time"].c_str()));
    ASSERT_GE(keys.size(), 20u);
    for (const int block_size : {37, 64, 100, 0}) {
      const std::string id = std::string(codec) + "-" + (block_size ? std::to_string(block_size) : "default");
      const std::string file = dir.write(id + ".ts", TestSupport::read_file(sample));
      std::string out;
      const std::string option = block_size ? "-Ib " + std::to_string(block_size) + " " : "";
      ASSERT_EQ(
          TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer " + option + "'" + file + "'", out), 0)
          << out;
      assets.push_back({id, video, block_size});
      key_frames[id] = keys;
      listed += "<asset id='" + id + "' file='" + file + "'/>";
    }
  }
  const int port = start(listed, "mpeg2-37");
  ASSERT_NE(port, 0) << server.log();

  // Forwards from the start and from before the middle, backwards from
  // after the middle and from the end: each has its four seconds of play,
  // sixteen of the clip, before an end stop.
  std::vector<Row> rows;
  for (const Asset& asset : assets)
    for (const auto& [scale, from] : {std::pair{4, 0.0}, std::pair{4, 13.0}, std::pair{-4, 17.0}, std::pair{-4, 29.0}})
      for (const bool udp : {true, false}) rows.push_back({&asset, scale, from, udp});

  // Side by side, each on its own session and connection, the seeks too;
  // a few at a time: trick play over 37-byte blocks reads thousands of
  // blocks a picture, and 72 such sessions at once in a sanitized build
  // left a busy machine's server a minute behind them.
  std::vector<Outcome> outcomes(rows.size());
  std::vector<Landing> landings(assets.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < side_by_side; ++t)
    threads.emplace_back([&] {
      for (std::size_t k; (k = next++) < rows.size() + assets.size();) {
        if (k < rows.size())
          outcomes[k] = play_row(port, rows[k]);
        else
          landings[k - rows.size()] = seek_row(port, assets[k - rows.size()]);
      }
    });
  for (std::thread& t : threads) t.join();

  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    const Outcome& got = outcomes[k];
    SCOPED_TRACE(row.name());
    ASSERT_EQ(got.failure, "");
    const Watched& trick = got.trick;
    ASSERT_EQ(trick.failure, "");
    ASSERT_EQ(trick.code, 200);
    EXPECT_EQ(trick.scale, std::to_string(row.scale));
    // The session lives on.
    EXPECT_EQ(got.resumed, 200);
    // Pictures a decoder takes, due within the first seconds.
    const std::string file = dir.write("trick-" + std::to_string(k) + ".ts", trick.ts);
    int intra = 0;
    for (auto& f : TestSupport::ffprobe_entries(file, "frame=pict_type", "-select_streams v:0"))
      if (f["pict_type"] == "I") ++intra;
    EXPECT_GE(intra, 4);
    ASSERT_FALSE(trick.pictures.empty());
    // In the direction of the Scale, at its speed.
    const double by_pictures = RTPPictures::pace(trick.pictures, settle, judged);
    EXPECT_NEAR(by_pictures, row.scale, pace_tolerance);
    std::cout << row.name() << ": " << intra << " pictures decoded, " << by_pictures << " s a second" << std::endl;
  }

  for (std::size_t k = 0; k < assets.size(); ++k) {
    SCOPED_TRACE("seek in " + assets[k].id);
    const Landing& landing = landings[k];
    ASSERT_EQ(landing.failure, "");
    // An access point of the clip, near the NPT asked for as the clip's
    // own clock (its first picture's time) places it.
    const std::vector<double>& keys = key_frames[assets[k].id];
    const double first = keys.front();
    bool known = false;
    for (const double key : keys) known = known || std::fabs(key - landing.pts) < 0.002;
    EXPECT_TRUE(known) << landing.pts;
    EXPECT_GE(landing.pts - first, seek_to - 1.0);
    EXPECT_LE(landing.pts - first, seek_to + 1.5);
  }

  EXPECT_EQ(server.count("overflowed"), 0);
  EXPECT_EQ(server.count("No NEW_NPT"), 0);
  EXPECT_EQ(server.count("Estimating offset"), 0);
  EXPECT_EQ(server.count("gave no offset"), 0);
  EXPECT_EQ(server.count("Trick mode frame buffer overflow"), 0);
}

// The start a PLAY with a Range answers, "npt=A-": A.
std::string answered_start(const HTTPTest::Head& head) {
  const std::string range = head.get("Range");
  if (range.rfind("npt=", 0) != 0 || range.find('-') == std::string::npos) return "none (" + range + ")";
  return range.substr(4, range.find('-') - 4);
}

// A seek at every 0.05 s of each clip, one RTSP session per index (a PLAY
// with a Range after another), over indexes tsindexer wrote at each block
// size: wherever the default index lands on an access point, sorvend
// answers every block size's seek with that access point's NPT, and no
// seek falls back to an estimate.
TEST_F(SmallBlocksTrickPlay, EverySeekLandsWhereTheDefaultIndexLandsAtEveryBlockSize) {
  const TestSupport::TempDir& dir = server.dir();
  struct Indexed {
    TestSupport::SeekClip clip;
    std::string id;
  };
  std::vector<Indexed> indexed;
  std::string listed;
  for (const TestSupport::SeekClip& clip : TestSupport::seek_clips()) {
    ASSERT_FALSE(clip.path.empty());
    for (const int block_size : TestSupport::seek_block_sizes) {
      const std::string id = clip.name + "-" + std::to_string(block_size);
      const std::string path = TestSupport::indexed_copy(dir, clip, id + ".ts", block_size);
      ASSERT_FALSE(path.empty());
      indexed.push_back({clip, id});
      listed += "<asset id='" + id + "' file='" + path + "'/>";
    }
  }
  const int port = start(listed, indexed.front().id);
  ASSERT_NE(port, 0) << server.log();

  const auto seeks_of = [](const TestSupport::SeekClip& clip) {
    std::vector<double> at;
    for (int k = 1; k * 0.05 < clip.seconds; ++k) at.push_back(k * 0.05);
    return at;
  };
  // What sorvend answered, by index and seek; a failure instead, if any.
  std::vector<std::vector<std::string>> answers(indexed.size());
  std::vector<std::string> failures(indexed.size());
  std::vector<std::thread> sessions;
  for (std::size_t i = 0; i < indexed.size(); ++i)
    sessions.emplace_back([&, i] {
      Session session(port, "rtsp://127.0.0.1:" + std::to_string(port) + "/" + indexed[i].id, true);
      if (!session.setup(failures[i])) return;
      for (const double at : seeks_of(indexed[i].clip)) {
        char range[64];
        std::snprintf(range, sizeof range, "Range: npt=%.2f-\r\n", at);
        const HTTPTest::Head head = session.request("PLAY", range);
        if (head.code != 200) {
          failures[i] = std::string(range) + " answered " + std::to_string(head.code);
          return;
        }
        answers[i].push_back(answered_start(head));
      }
      session.request("TEARDOWN", "");
    });
  for (std::thread& t : sessions) t.join();

  for (std::size_t i = 0; i < indexed.size(); ++i) {
    SCOPED_TRACE(indexed[i].id);
    ASSERT_EQ(failures[i], "");
    const std::vector<double> seeks = seeks_of(indexed[i].clip);
    ASSERT_EQ(answers[i].size(), seeks.size());
    // Where the default index of the same clip lands, as the answer's
    // Range writes an NPT.
    const std::string by_default =
        dir / (indexed[i].clip.name + "-" + std::to_string(Halvern::Index2::Header::DEFAULT_BLOCK_SIZE) + ".ts.hvi2");
    int aligned = 0;
    std::vector<std::string> missed;
    for (std::size_t k = 0; k < seeks.size(); ++k) {
      Halvern::Index2::Reader reader(by_default);
      double npt = seeks[k];
      std::uint64_t offset = 0, position = 0;
      ASSERT_TRUE(reader.find_npt(npt, true, offset, position));
      Halvern::Index2::Block at(reader.get_block_size());
      if (!reader.read_block(position, at) || !(at.flags & Halvern::Index2::Block::FLAG_INTRA)) continue;
      ++aligned;
      char expected[32];
      std::snprintf(expected, sizeof expected, "%g", npt);
      if (answers[i][k] != expected)
        missed.push_back(std::to_string(seeks[k]) + " answered " + answers[i][k] + " for " + std::string(expected));
    }
    EXPECT_GT(aligned, static_cast<int>(seeks.size()) / 2);
    EXPECT_TRUE(missed.empty()) << missed.size() << " of " << aligned << " seeks elsewhere, first " << missed.front();
  }
  EXPECT_EQ(server.count("Estimating offset"), 0);
  EXPECT_EQ(server.count("gave no offset"), 0);
  EXPECT_EQ(server.count("No NEW_NPT"), 0);
}

}  // namespace
}  // namespace SmallBlocksTrickSorvendTest
