// sorvend as a real process serving an asset of 30 Mbit/s over RTSP: in a
// group of the default settings, whose threads send a stream at most 16
// packets of 1316 bytes every 10 ms (16.8 Mbit/s), the stream is named at
// its start with its rate, the group's ceiling and the burst length to
// raise it to; in a group raised as the warning says, the stream plays in
// real time, and at Scale 4 four times as fast, by the stamps of the
// pictures that arrive.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/command.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/real_time.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

namespace RateCeiling {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIP_SECONDS = 20;
// Seconds of play measured at each speed, after a second to settle (a
// change of speed first runs out to the next access point).
constexpr double SETTLE = 1.0;
constexpr double NORMAL = 3.0;
constexpr double FAST = 3.0;

double steady_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// MPEG-2 pictures of a noisy test picture, GOPs of 12 at 25 a second, at a
// constant mux rate of 30 Mbit/s: its intra pictures are large enough that
// fast play too needs more than a group of the defaults sends.
std::string make_asset() {
  return TestSupport::made_once("rate-ceiling-mpeg2-30M-" + std::to_string(CLIP_SECONDS) + "s.ts",
                                [](const std::string& path) {
                                  return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                                         "'testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t' -t " +
                                         std::to_string(CLIP_SECONDS) +
                                         " -c:v mpeg2video -g 12 -b:v 27M -minrate 27M -maxrate 27M -bufsize 9M "
                                         "-muxrate 30M -f mpegts '" +
                                         path + "'";
                                });
}

// The configuration of a sorvend that serves the asset "fast" (the file at
// `media`) from a scheduling group `group` over RTSP on `port`, RTP over
// UDP.
std::string config(const TestSupport::TempDir& dir, int port, const std::string& media, const std::string& group) {
  dir.write("directory.xml", "<directory><assets><asset id='fast' file='" + media + "'/></assets></directory>\n");
  const std::string assets = "<directory><index suffix='.hvi2'/><config-files><search directory='" + dir / "" +
                             "' pattern='directory.xml'/></config-files></directory>";
  const std::string rtsp = "<rtsp><server address='127.0.0.1' port='" + std::to_string(port) +
                           "'/><transports><map transport='RTP/AVP/UDP' output='rtp' score='1'/></transports>\n" +
                           TestSupport::MP2T_DESCRIBE + "</rtsp>";
  return "  <groups>" + group + "</groups>\n  <inputs><file><direct read='no'/></file></inputs>\n" +
         "  <outputs><udp id='rtp'><filters><rtp/></filters></udp></outputs>\n  " + assets + "\n  <controllers>" +
         rtsp + "</controllers>\n";
}

// Starts `server` on a copy of the asset `made`, indexed, with the
// scheduling group `group`; its RTSP port, once it describes the asset, or
// 0 with a failure of the running test.
int start(TestSupport::SorvendProcess& server, const std::string& made, const std::string& group) {
  const std::string media = server.dir().write("fast.ts", TestSupport::read_file(made));
  std::string out;
  if (TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q '" + media + "'", out) != 0) {
    ADD_FAILURE() << "tsindexer: " << out;
    return 0;
  }
  const int port = TestSupport::free_port(SOCK_STREAM);
  server.start(TestSupport::SorvendProcess::foreground_config(config(server.dir(), port, media, group)));
  if (TestSupport::wait_until_described(port, "rtsp://127.0.0.1:" + std::to_string(port) + "/fast")) return port;
  ADD_FAILURE() << "sorvend does not describe the asset:\n" << server.log();
  return 0;
}

// One RTSP session of the asset to a receiver of its own.
class Session {
public:
  explicit Session(int port)
      : client(port),
        receiver(TestSupport::UdpReceiver::room_for(30e6 / 8 * 4, 1328)),
        url("rtsp://127.0.0.1:" + std::to_string(port) + "/fast") {
    TestSupport::stamp_arrivals(receiver.socket.fd);
  }

  // SETUP; false when refused.
  bool setup() {
    const auto reply =
        client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/UDP;unicast;client_port=" +
                       std::to_string(receiver.port()) + "-" + std::to_string(receiver.port() + 1) + "\r\n\r\n");
    id = reply.headers.get("session").substr(0, reply.headers.get("session").find(';'));
    return reply.code == 200 && !id.empty();
  }
  // A PLAY with these headers, sent at once; the reply's Scale.
  std::string play(const std::string& headers) {
    const auto reply = client.request("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                                      "\r\nSession: " + id + "\r\n" + headers + "\r\n");
    EXPECT_EQ(reply.code, 200);
    return reply.headers.get("scale");
  }
  // Takes in what comes until steady time `until`.
  void receive(double until) {
    for (double now = steady_seconds(); now < until; now = steady_seconds()) {
      pollfd wait{receiver.socket.fd, POLLIN, 0};
      if (::poll(&wait, 1, 10) <= 0) continue;
      for (const auto& datagram : TestSupport::take_waiting(receiver.socket.fd)) {
        dropped = std::max(dropped, datagram.dropped);
        const std::string payload = due_times.take(datagram.data.data(), datagram.data.size(), run.bytes.size());
        if (!payload.empty()) run.add(payload, TestSupport::steady_arrival(datagram.arrived));
      }
    }
  }
  // Seconds of the pictures' decoding clock that arrived for each second of
  // arrivals between steady times `from` and `to`; 0 without two pictures.
  double speed(double from, double to) const {
    double first_at = 0, last_at = 0;
    std::int64_t first = -1, last = -1;
    for (std::size_t k = 0; k < run.bytes.size() / 188; ++k) {
      const auto* packet = reinterpret_cast<const std::uint8_t*>(run.bytes.data()) + k * 188;
      TestSupport::PesStart start;
      if (!TestSupport::read_pes_start(packet, start) || (start.stream_id & 0xF0) != 0xE0) continue;
      const double at = run.arrival_of_packet(k);
      if (at < from || at >= to) continue;
      const std::int64_t stamp = start.dts >= 0 ? start.dts : start.pts;
      if (first < 0) {
        first = stamp;
        first_at = at;
      }
      last = stamp;
      last_at = at;
    }
    if (first < 0 || last_at <= first_at) return 0;
    return static_cast<double>(last - first) / 90000 / (last_at - first_at);
  }

  TestSupport::RawClient client;
  TestSupport::UdpReceiver receiver;
  std::string url, id;
  int cseq = 1;
  std::uint32_t dropped = 0;
  TestSupport::ReceivedRun run;
  TestSupport::RtpDueTimes due_times;
};

TEST(RateCeilingSorvend, AStreamBeyondItsGroupIsNamedAndPlaysInARaisedGroup) {
  const std::string made = make_asset();
  ASSERT_FALSE(made.empty());

  // The default group: the stream is named as it starts.
  std::string burst;
  {
    TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
    const int port = start(server, made, "<group/>");
    ASSERT_NE(port, 0);
    Session session(port);
    ASSERT_TRUE(session.setup()) << server.log();
    ASSERT_TRUE(server.wait_for("Warning: Stream rtsp#")) << server.log();
    const std::string log = server.log();
    std::smatch warning;
    ASSERT_TRUE(std::regex_search(
        log, warning,
        std::regex("Warning: Stream rtsp#1 \\([0-9a-f]+\\) plays at 30\\.0 Mbit/s, more than the 16\\.8 Mbit/s its "
                   "group '' sends a stream \\(burst/@length 16 packets of 1316 bytes every sleep/@time 10000 us\\): "
                   "it falls behind its rate unless the group's burst/@length is raised to 29 or more \\(([0-9]+) "
                   "lets it catch up at 1\\.5 times its rate after a late round\\)")))
        << log;
    burst = warning[1];
    EXPECT_EQ(server.count("Warning: Stream"), 1);
    server.stop();
  }

  // A group raised as the warning says: no warning, and the pictures come
  // in real time, and four times as fast at Scale 4.
  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  // What is measured is the sender's pace; a machine busy with other work
  // would hold it back by any amount. So sorvend, which inherits it, and
  // this thread, which receives, go at real-time priority where the test
  // may give them that (as root).
  const TestSupport::RealTimeChildren priority;
  const int port = start(server, made, "<group><burst length='" + burst + "'/></group>");
  ASSERT_NE(port, 0);
  Session session(port);
  ASSERT_TRUE(session.setup()) << server.log();
  const double played = steady_seconds();
  session.play("Range: npt=0-\r\n");
  session.receive(played + SETTLE + NORMAL);
  const double scaled = steady_seconds();
  EXPECT_EQ(session.play("Scale: 4\r\n"), "4");
  session.receive(scaled + SETTLE + FAST);
  const double normal = session.speed(played + SETTLE, scaled);
  const double fast = session.speed(scaled + SETTLE, scaled + SETTLE + FAST);
  server.stop();
  std::cout << "In a group of burst/@length " << burst << " the stream played at " << normal << " and at Scale 4 at "
            << fast << "\n";
  EXPECT_EQ(server.count("Warning: Stream"), 0) << server.log();
  EXPECT_EQ(session.dropped, 0u) << "datagrams the receiver's kernel dropped for want of room";
  if (!priority.taken()) {
    GTEST_SKIP() << "real-time priority refused: the speeds were printed, not checked";
  }
  EXPECT_NEAR(normal, 1.0, 0.03);
  EXPECT_NEAR(fast, 4.0, 0.4);
}

}  // namespace
}  // namespace RateCeiling
