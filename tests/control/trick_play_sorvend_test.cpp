// How fast trick play moves through an asset, as an RTSP client of a real
// sorvend sees it, with 2, 4 and 8 read buffers a stream: the NPT of the
// pictures it receives must move by the Scale the PLAY was answered with
// against the RTP time stamps of their packets, whatever the number of
// buffers the stream reads ahead into, and the position GET_PARAMETER
// answers must keep with the pictures.
//
// The time stamps are when the stream's schedule had each packet due, not
// when it went out, and an answer is placed by the data before and after it
// on the connection: a sender that stalls and catches up, or a receiver
// that reads late, moves neither side of any measure.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/http_fixture.h"
#include "control/rtp_pictures.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"

// Named: the test sources are compiled several to a unit.
namespace TrickPlaySorvendTest {
namespace {

using TestSupport::RawClient;
using Clock = std::chrono::steady_clock;

constexpr int asset_seconds = 20;
constexpr std::size_t ts_packet = 188;
// With the play-position extension the "rtp" filter is configured with.
constexpr std::size_t rtp_header = 20;
// The pace is measured from the first picture due this long after the
// play's first packet to the last one due within `measured` after it.
constexpr double settle = 0.5;
constexpr double measured = 3.5;
// How long a play may take to put that much out on a loaded machine.
constexpr double watch_limit = 30;
constexpr double ask_every = 0.1;
// The access points of the sample assets lie 0.48 s of the asset apart. A
// frame is the first one at or beyond the NPT due, and one that takes longer
// than its share makes the next skip one further: each picture lies within
// two steps of the Scale's line, and the fit over the span measured is off
// the Scale by no more than a step (and a stamp's resolution) over that
// span.
constexpr double access_point_step = 0.48;
// Rounding of the NPTs as written in an answer and as a clock's ticks.
constexpr double npt_rounding = 0.002;
// The least-delayed answers to the positions asked in each half of the span
// measured name a picture that went out no longer ago than this, in the
// stream's schedule.
constexpr double answer_delay = 0.5;

using RTPPictures::Picture;

// The picture furthest off the line the Scale draws from the first one, and
// how far.
std::pair<Picture, double> furthest_off(const std::vector<Picture>& pictures, double scale) {
  std::pair<Picture, double> worst{{0, 0}, 0};
  for (const Picture& p : pictures) {
    if (p.due > settle + measured) break;
    const double off = std::abs(p.npt - pictures.front().npt - scale * (p.due - pictures.front().due));
    if (off > worst.second) worst = {p, off};
  }
  return worst;
}

// The slope of NPT against due time over the span measured: seconds of the
// asset a second of the stream's schedule.
double pace(const std::vector<Picture>& pictures) { return RTPPictures::pace(pictures, settle, settle + measured); }

// A GET_PARAMETER answer: the position, how many pictures came before it on
// the connection, when the last packet before it was due, and how far the
// data was due when it was asked.
struct Position {
  double npt;
  std::size_t pictures_before;
  double due;
  double asked;
};

// What a play was answered and what followed it.
struct Watched {
  int code = 0;
  std::string scale;
  std::vector<Picture> pictures;
  // The answers that follow a picture of the play.
  std::vector<Position> positions;
  std::string failure;  // what went wrong on the way, "" when nothing
};

// One RTSP session over an interleaved TCP connection: its requests, the
// answers to them and the RTP packets in between, read as they come.
class Session {
public:
  Session(int port, std::string url_) : client(port), url(std::move(url_)) {}

  bool setup(std::string& failure) {
    client.send("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const HTTPTest::Head head = answer(1, 10);
    session = head.get("Session");
    if (head.code != 200 || session.empty()) failure = "SETUP answered " + std::to_string(head.code);
    return failure.empty();
  }

  // Sends a PLAY and watches until its data is due `seconds` after its
  // first packet, asking for the position as it goes. Nothing flows before
  // it (it is the session's first, or the stream holds at its end), so
  // every packet from its sending on is its own: also those that a client
  // reading late finds in one read with the answer.
  Watched play(const std::string& headers, double seconds) {
    Watched watched;
    watching = &watched;
    clock.restart();
    due = 0;
    const int play_cseq = ++cseq;
    client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(play_cseq) + "\r\nSession: " + session + "\r\n" +
                headers + "\r\n");
    const HTTPTest::Head head = answer(play_cseq, 10);
    watched.code = head.code;
    watched.scale = head.get("Scale");
    if (head.code != 200) {
      watching = nullptr;
      return watched;
    }
    const auto start = Clock::now();
    // Asked as the data comes, and every answer waited for: a receiver
    // that falls behind asks no less often in the stream's time.
    double next_ask = 0;
    while (watched.failure.empty() && (due < seconds || unanswered > 0)) {
      if (Clock::now() - start > std::chrono::duration<double>(watch_limit)) {
        watched.failure = "the data was due " + std::to_string(due) + " s on, " + std::to_string(unanswered) +
                          " positions unanswered after " + std::to_string(watch_limit) + " s";
        break;
      }
      if (due < seconds && due >= next_ask) {
        ask_position();
        next_ask += ask_every;
      }
      if (!pump(20)) watched.failure = "the connection ended";
    }
    watching = nullptr;
    return watched;
  }

  // After a play: waits until the stream has sent a picture stamped at or
  // beyond `npt` and then nothing for `seconds` (it holds at an end).
  bool hold_at(double npt, double seconds) {
    Watched watched;
    watching = &watched;
    clock.restart();
    const auto start = Clock::now();
    auto last = start;
    std::size_t seen = 0;
    bool held = false;
    while (!held && Clock::now() - start < std::chrono::duration<double>(watch_limit) && pump(20)) {
      if (watched.pictures.size() != seen) {
        seen = watched.pictures.size();
        last = Clock::now();
      }
      held = seen && watched.pictures.back().npt >= npt && Clock::now() - last > std::chrono::duration<double>(seconds);
    }
    watching = nullptr;
    return held;
  }

private:
  void ask_position() {
    ++unanswered;
    asked_at[cseq + 1] = due;
    const std::string body = "position\r\n";
    client.send("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                "\r\nContent-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
  }

  // Reads until the answer of that CSeq has come; an empty head when it
  // does not in time.
  HTTPTest::Head answer(int wanted, double seconds) {
    const auto begun = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - begun).count() < seconds) {
      if (got.code && got_cseq == wanted) return std::exchange(got, HTTPTest::Head{});
      if (!pump(50)) break;
    }
    return {};
  }

  // Takes what has come, waiting up to `ms` for more; false when the
  // connection has ended.
  bool pump(int ms) {
    pollfd readable{client.fd, POLLIN, 0};
    if (::poll(&readable, 1, ms) > 0) {
      char buffer[65536];
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      client.pending.append(buffer, static_cast<std::size_t>(n));
    }
    RTPPictures::split_rtsp(
        client.pending, [this](const std::string& packet) { take_rtp(packet); },
        [this](const HTTPTest::Head& head, const std::string& body) {
          const int cseq_of = std::atoi(head.get("CSeq").c_str());
          const std::size_t at = body.find("position: ");
          if (at != std::string::npos) {
            --unanswered;
            if (watching && !watching->pictures.empty())
              watching->positions.push_back(
                  {std::atof(body.c_str() + at + 10), watching->pictures.size(), due, asked_at[cseq_of]});
          } else if (head.code) {
            got = head;
            got_cseq = cseq_of;
          }
        });
    return true;
  }

  // An RTP packet of whole transport-stream packets. A trick frame begins
  // with a PCR, stamped with the frame's NPT (see stamp_resolution).
  void take_rtp(const std::string& packet) {
    if (!watching) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
    if (packet.size() < rtp_header || p[0] != 0x90 || (packet.size() - rtp_header) % ts_packet != 0) {
      watching->failure = "an RTP packet of " + std::to_string(packet.size()) +
                          " bytes without its extension or whole transport-stream packets";
      return;
    }
    due = clock.due_of(p);
    RTPPictures::add_pictures(p + rtp_header, packet.size() - rtp_header, due, watching->pictures);
  }

  RawClient client;
  std::string url;
  std::string session;
  int cseq = 1;
  HTTPTest::Head got;
  int got_cseq = 0;
  Watched* watching = nullptr;
  RTPPictures::DueClock clock;
  double due = 0;  // of the last packet, after the play's first
  int unanswered = 0;
  std::map<int, double> asked_at;  // by CSeq: the data due when a position was asked
};

// A row: a session on an asset plays `before` (when not empty) for a while,
// then the PLAY whose pace is measured.
struct Row {
  const char* name;
  const char* asset;
  const char* before;
  const char* headers;
  const char* scale;  // answered
  double held_at;     // the NPT where `before` reaches the end stop
};

const Row rows[] = {
    {"mpeg2 forward at 4", "mpeg2", "", "Range: npt=0-\r\nScale: 4\r\n", "4", 0},
    {"mpeg2 forward at 2", "mpeg2", "", "Range: npt=0-\r\nScale: 2\r\n", "2", 0},
    {"mpeg2 rewind at 2 from the middle", "mpeg2", "", "Range: npt=12-\r\nScale: -2\r\n", "-2", 0},
    {"h264 forward at 4", "h264", "", "Range: npt=0-\r\nScale: 4\r\n", "4", 0},
    {"h264 forward at 2", "h264", "", "Range: npt=0-\r\nScale: 2\r\n", "2", 0},
    {"h264 rewind at 2 from the middle", "h264", "", "Range: npt=12-\r\nScale: -2\r\n", "-2", 0},
    // Held at the end for a second and more: the rewind goes at its pace,
    // without making up for the time held.
    {"mpeg2 rewind from the end stop", "mpeg2", "Range: npt=16-\r\nScale: 4\r\n", "Scale: -2\r\n", "-2", 19},
};

// How finely the trick frames of an asset are stamped: the indexer puts the
// access point's NPT into the PCR of an MPEG-2 frame, and only its whole
// seconds into the stream headers that lead an H.264 frame.
double stamp_resolution(const std::string& asset) { return asset == "h264" ? 1.0 : 0.0; }

class TrickPlayPace : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    const TestSupport::TempDir& dir = server.dir();
    std::string assets;
    for (const auto& [id, video] :
         {std::pair{"mpeg2", TestSupport::SampleVideo::MPEG2}, std::pair{"h264", TestSupport::SampleVideo::H264}}) {
      const std::string sample = TestSupport::sample_stream(video, asset_seconds);
      ASSERT_FALSE(sample.empty());
      const std::string file = dir.write(std::string(id) + ".ts", TestSupport::read_file(sample));
      std::string out;
      ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer '" + file + "'", out), 0) << out;
      assets += "<asset id='" + std::string(id) + "' file='" + file + "' rate='" +
                std::to_string(TestSupport::sample_mux_rate) + "'/>";
    }
    dir.write("directory.xml", "<directory><assets>" + assets + "</assets></directory>\n");
    port = TestSupport::free_port(SOCK_STREAM);
    server.start(TestSupport::SorvendProcess::foreground_config(
        "  <streams><keepalive timeout='30'/></streams>\n"
        "  <groups><group><threads min='1' max='4'/><buffer size='1048576' count='" +
        std::to_string(GetParam()) +
        "'/></group></groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs><tcp id='interleaved'><filters><rtp><extension "
        "id='1'/></rtp><rtsp-interleave/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers><rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) +
        "' timeout='30'/><transports><map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports>"
        "<describe><response type='application/sdp'>v=0</response></describe></rtsp></controllers>\n"));
    ASSERT_TRUE(TestSupport::wait_until_described(port, url("mpeg2"))) << server.log();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
    }
  }

  std::string url(const std::string& asset) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + asset; }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  int port = 0;
};

TEST_P(TrickPlayPace, IsTheAnsweredScaleWhateverTheBuffers) {
  // The rows play side by side, each on its own session and connection.
  std::vector<Watched> results(std::size(rows));
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    threads.emplace_back([&, k] {
      const Row& row = rows[k];
      Session session(port, url(row.asset));
      Watched& result = results[k];
      if (!session.setup(result.failure)) return;
      if (*row.before) {
        const Watched before = session.play(row.before, 0);
        if (before.code != 200)
          result.failure = "the PLAY before answered " + std::to_string(before.code);
        else if (!session.hold_at(row.held_at, 1.0))
          result.failure = "the PLAY before did not hold at its end";
      }
      const std::string failure = result.failure;
      result = session.play(row.headers, settle + measured + 0.1);
      if (!failure.empty()) result.failure = failure;
    });
  }
  for (std::thread& t : threads) t.join();

  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const Row& row = rows[k];
    const Watched& got = results[k];
    SCOPED_TRACE(std::string(row.name) + " with " + std::to_string(GetParam()) + " buffers");
    ASSERT_EQ(got.failure, "");
    ASSERT_EQ(got.code, 200);
    ASSERT_EQ(got.scale, row.scale);
    const double scale = std::atof(row.scale);
    const bool forward = scale > 0;
    const double resolution = stamp_resolution(row.asset);
    const std::vector<Picture>& pictures = got.pictures;
    ASSERT_FALSE(pictures.empty());
    const double by_pictures = pace(pictures);
    const auto [sample, off] = furthest_off(pictures, scale);
    EXPECT_NEAR(by_pictures, scale, (access_point_step + resolution) / measured);
    // From the start: neither a burst to begin with nor a slow start.
    EXPECT_LE(off, 2 * access_point_step + resolution)
        << "a picture of NPT " << sample.npt << " due at " << sample.due << " s, from " << pictures.front().npt;

    // An answer's position is no further than the picture that follows it
    // on the connection: the stream names a frame once the one before has
    // gone out whole. It lags behind the one before it when the stream sent
    // on between taking the position and writing the answer; the answers
    // least delayed so keep with the pictures all through the play.
    double least_delay[2] = {watch_limit, watch_limit};
    for (const Position& position : got.positions) {
      SCOPED_TRACE("the position " + std::to_string(position.npt) + " after a packet due at " +
                   std::to_string(position.due) + " s");
      // A stamp of whole seconds lies up to a second below the NPT. An
      // answer after the last picture has nothing to be ahead of.
      const std::size_t after = position.pictures_before;
      const double next_npt = after < pictures.size() ? pictures[after].npt : NAN;
      if (forward)
        EXPECT_FALSE(position.npt > next_npt + resolution + npt_rounding) << next_npt;
      else
        EXPECT_FALSE(position.npt < next_npt - npt_rounding) << next_npt;
      // How long before the answer the stream passed the position: from the
      // first picture beyond it that came before the answer.
      const auto not_past = [&](const Picture& p) {
        return forward ? p.npt <= position.npt + npt_rounding : p.npt + resolution >= position.npt - npt_rounding;
      };
      std::size_t past = after;
      while (past > 0 && !not_past(pictures[past - 1])) --past;
      const double delay = past < after ? position.due - pictures[past].due : 0.0;
      // By when it was asked: a control path held up on a loaded machine
      // answers a half's questions only once the data has gone past it.
      if (position.asked >= settle && position.asked <= settle + measured) {
        double& least = least_delay[position.asked < settle + measured / 2 ? 0 : 1];
        least = std::min(least, delay);
      }
    }
    for (const double least : least_delay) EXPECT_LE(least, answer_delay);
    std::cout << row.name << " (" << GetParam() << " buffers): " << by_pictures << " s a second by the pictures ("
              << pictures.size() << "), furthest off the line by " << off << " s; " << got.positions.size()
              << " positions, the least delayed " << least_delay[0] << " and " << least_delay[1] << " s behind"
              << std::endl;
  }
}

INSTANTIATE_TEST_SUITE_P(ReadBuffers, TrickPlayPace, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace TrickPlaySorvendTest
