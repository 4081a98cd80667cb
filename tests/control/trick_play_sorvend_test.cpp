// How fast trick play moves through an asset, as an RTSP client of a real
// sorvend sees it, with 2, 4 and 8 read buffers a stream: the NPT of the
// pictures it receives (their PCRs, the asset's own clock) and the position
// GET_PARAMETER answers, each measured against the receiver's clock, must
// move by the Scale the PLAY was answered with, whatever the number of
// buffers the stream reads ahead into.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/http_fixture.h"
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
// The pace is measured from a first sample after this long (the first
// pictures of a play come as soon as they are read) to the last one.
constexpr double settle = 0.5;
constexpr double measured = 3.5;
// The pace is fitted to samples that step by an access point (0.48 s of the
// asset): a few hundredths of the Scale off on a quiet machine. A stall of
// the sender is made good by its catching up, so a loaded machine jitters
// the arrival times only.
constexpr double pace_tolerance = 0.15;

// How far the asset seen may lie off the line the Scale draws from the
// first moment seen: two access points, and half a second's worth of a
// sender that stalls before it catches up.
double drift_allowed(double scale) { return 2 * 0.48 + 0.5 * std::abs(scale); }

// A moment of the asset seen at a time after the answer to the PLAY.
struct Sample {
  double at;
  double npt;
};

// The sample furthest off the line from the first one at that scale, and
// how far.
std::pair<Sample, double> furthest_off(const std::vector<Sample>& samples, double scale) {
  std::pair<Sample, double> worst{{0, 0}, 0};
  for (const Sample& s : samples) {
    if (s.at > settle + measured) break;
    const double off = std::abs(s.npt - samples.front().npt - scale * (s.at - samples.front().at));
    if (off > worst.second) worst = {s, off};
  }
  return worst;
}

// The least-squares slope of NPT against time: seconds of the asset a second.
double pace(const std::vector<Sample>& samples) {
  double n = 0, st = 0, sn = 0, stt = 0, stn = 0;
  for (const Sample& s : samples) {
    if (s.at < settle || s.at > settle + measured) continue;
    n += 1;
    st += s.at;
    sn += s.npt;
    stt += s.at * s.at;
    stn += s.at * s.npt;
  }
  const double spread = n * stt - st * st;
  return n < 3 || spread <= 0 ? NAN : (n * stn - st * sn) / spread;
}

// What a play was answered and what followed it.
struct Watched {
  int code = 0;
  std::string scale;
  std::vector<Sample> pictures;  // the PCRs received, as asset NPTs
  // GET_PARAMETER's answers from the first picture on: until the stream
  // has taken up the PLAY, the position is where it stood before.
  std::vector<Sample> positions;
  std::string failure;  // what went wrong on the way, "" when nothing
};

// One RTSP session over an interleaved TCP connection: its requests, the
// answers to them and the transport-stream data in between, read as they
// come.
class Session {
public:
  Session(int port, std::string url_, double origin_) : client(port), url(std::move(url_)), origin(origin_) {}

  bool setup(std::string& failure) {
    client.send("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const HTTPTest::Head head = answer(1, 10);
    session = head.get("Session");
    if (head.code != 200 || session.empty()) failure = "SETUP answered " + std::to_string(head.code);
    return failure.empty();
  }

  // Sends a PLAY and watches for `seconds` after its answer, asking for the
  // position every quarter second.
  Watched play(const std::string& headers, double seconds) {
    Watched watched;
    const int play_cseq = ++cseq;
    client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(play_cseq) + "\r\nSession: " + session + "\r\n" +
                headers + "\r\n");
    watching = nullptr;
    const HTTPTest::Head head = answer(play_cseq, 10);
    watched.code = head.code;
    watched.scale = head.get("Scale");
    if (head.code != 200) return watched;
    start = Clock::now();
    watching = &watched;
    for (double next_ask = 0; since_start() < seconds;) {
      if (since_start() >= next_ask) {
        ask_position();
        next_ask += 0.25;
      }
      if (!pump(20)) {
        watched.failure = "the connection ended";
        break;
      }
    }
    watching = nullptr;
    return watched;
  }

private:
  double since_start() const { return std::chrono::duration<double>(Clock::now() - start).count(); }

  void ask_position() {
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
    const double now = watching ? since_start() : 0;
    for (;;) {
      std::string& in = client.pending;
      if (in.size() >= 4 && in[0] == '$') {
        const std::size_t length = static_cast<std::uint8_t>(in[2]) << 8 | static_cast<std::uint8_t>(in[3]);
        if (in.size() < 4 + length) break;
        if (in[1] == 0) take_media(in.substr(4, length), now);
        in.erase(0, 4 + length);
        continue;
      }
      const std::size_t head_end = in.find("\r\n\r\n");
      if (in.empty() || head_end == std::string::npos) break;
      const HTTPTest::Head head = HTTPTest::parse_head(in.substr(0, head_end + 4));
      const std::size_t body_length = std::strtoul(head.get("Content-Length").c_str(), nullptr, 10);
      if (in.size() < head_end + 4 + body_length) break;
      const std::string body = in.substr(head_end + 4, body_length);
      in.erase(0, head_end + 4 + body_length);
      const int cseq_of = std::atoi(head.get("CSeq").c_str());
      const std::size_t at = body.find("position: ");
      if (at != std::string::npos) {
        if (watching && !watching->pictures.empty())
          watching->positions.push_back({now, std::atof(body.c_str() + at + 10)});
      } else if (head.code) {
        got = head;
        got_cseq = cseq_of;
      }
    }
    return true;
  }

  // The data of a stream, whose packets may be cut anywhere between the
  // interleaved frames: each PCR is seen when its packet is whole.
  void take_media(const std::string& data, double now) {
    media += data;
    std::size_t at = 0;
    for (; media.size() - at >= ts_packet; at += ts_packet) {
      const auto* packet = reinterpret_cast<const std::uint8_t*>(media.data() + at);
      const std::int64_t pcr = TestSupport::pcr_ticks(packet);
      if (watching && pcr >= 0) watching->pictures.push_back({now, static_cast<double>(pcr) / 27e6 - origin});
    }
    media.erase(0, at);
  }

  RawClient client;
  std::string url;
  double origin;  // the asset's first PCR, its NPT 0
  std::string session;
  int cseq = 1;
  HTTPTest::Head got;
  int got_cseq = 0;
  std::string media;
  Watched* watching = nullptr;
  Clock::time_point start;
};

// A row: a session on an asset plays `before` (when not empty) for a while,
// then the PLAY whose pace is measured.
struct Row {
  const char* name;
  const char* asset;
  const char* before;
  const char* headers;
  const char* scale;  // answered
};

const Row rows[] = {
    {"mpeg2 forward at 4", "mpeg2", "", "Range: npt=0-\r\nScale: 4\r\n", "4"},
    {"mpeg2 forward at 2", "mpeg2", "", "Range: npt=0-\r\nScale: 2\r\n", "2"},
    {"mpeg2 rewind at 2 from the middle", "mpeg2", "", "Range: npt=12-\r\nScale: -2\r\n", "-2"},
    {"h264 forward at 4", "h264", "", "Range: npt=0-\r\nScale: 4\r\n", "4"},
    {"h264 forward at 2", "h264", "", "Range: npt=0-\r\nScale: 2\r\n", "2"},
    {"h264 rewind at 2 from the middle", "h264", "", "Range: npt=12-\r\nScale: -2\r\n", "-2"},
    // Held at the end for a second and more: the rewind goes at its pace,
    // without making up for the time held.
    {"mpeg2 rewind from the end stop", "mpeg2", "Range: npt=16-\r\nScale: 4\r\n", "Scale: -2\r\n", "-2"},
};

class TrickPlayPace : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    const TestSupport::TempDir& dir = server.dir();
    std::string assets;
    for (const auto& [id, video] :
         {std::pair{"mpeg2", TestSupport::SampleVideo::MPEG2}, std::pair{"h264", TestSupport::SampleVideo::H264}}) {
      const std::string sample = TestSupport::sample_stream(video, asset_seconds);
      ASSERT_FALSE(sample.empty());
      const std::string content = TestSupport::read_file(sample);
      const TestSupport::TsInspection seen = TestSupport::inspect_ts(content);
      ASSERT_FALSE(seen.pcrs.empty());
      origins[id] = seen.pcrs.front().seconds;
      const std::string file = dir.write(std::string(id) + ".ts", content);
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
        "  <outputs><tcp id='interleaved'><filters><rtsp-interleave/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers><rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) +
        "' timeout='30'/><transports><map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports>"
        "<describe><response type='application/sdp'>v=0</response></describe></rtsp></controllers>\n"));
    ASSERT_TRUE(TestSupport::wait_until_described(port, url("mpeg2"), 30)) << server.log();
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
  std::map<std::string, double> origins;
};

TEST_P(TrickPlayPace, IsTheAnsweredScaleWhateverTheBuffers) {
  // The rows play side by side, each on its own session and connection.
  std::vector<Watched> results(std::size(rows));
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    threads.emplace_back([&, k] {
      const Row& row = rows[k];
      Session session(port, url(row.asset), origins.at(row.asset));
      Watched& result = results[k];
      if (!session.setup(result.failure)) return;
      if (*row.before) {
        const Watched before = session.play(row.before, 2.5);
        if (before.code != 200) result.failure = "the PLAY before answered " + std::to_string(before.code);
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
    const double by_pictures = pace(got.pictures);
    const double by_position = pace(got.positions);
    std::cout << row.name << " (" << GetParam() << " buffers): " << by_pictures << " s a second by the pictures' PCRs ("
              << got.pictures.size() << "), " << by_position << " by GET_PARAMETER position (" << got.positions.size()
              << ")" << std::endl;
    EXPECT_NEAR(by_pictures, scale, std::abs(scale) * pace_tolerance);
    EXPECT_NEAR(by_position, scale, std::abs(scale) * pace_tolerance);
    // From the start: neither a burst to begin with nor a slow start.
    for (const auto* seen : {&got.pictures, &got.positions}) {
      ASSERT_FALSE(seen->empty());
      const auto [sample, off] = furthest_off(*seen, scale);
      EXPECT_LE(off, drift_allowed(scale))
          << (seen == &got.pictures ? "a picture of NPT " : "the position ") << sample.npt << " at " << sample.at
          << " s, from " << seen->front().npt << " at " << seen->front().at << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReadBuffers, TrickPlayPace, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace TrickPlaySorvendTest
