// A set-top box's stream over RTSP: sorvend as a real process sends an
// indexed asset over MP2T/H2221/UDP through the filters the shipped
// configuration gives that output, and the box seeks. After the seek the
// sound's stamps must stay with the pictures' whatever PES carries the
// sound (AC-3's are private stream 1's, MP2's audio's), and the program
// clock must run on.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "media/mpeg/clock.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

namespace RtspSeekStamps {
namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::RawClient;

constexpr std::int64_t FRAME_TICKS = 3003;  // 29.97 pictures a second
constexpr double SEEK_TO = 12;              // seconds into the 20 s asset
// The PCR's lead over the arrival clock may move by this much at the seek;
// a seek that reached the clock would move it by seconds.
constexpr double LEAD_LIMIT = 0.5;

std::string seconds_text(std::int64_t ticks) {
  return std::to_string(static_cast<double>(ticks) / Torvex::MPEG::TIME_STAMP_RATE) + " s";
}

// The packets a receiver took, with the arrival of the datagram each came
// in (seconds, the kernel's stamp).
struct Capture {
  std::string bytes;
  std::vector<double> arrivals;  // by packet
};

// Datagrams that reach `receiver` within `seconds`; `midway` runs once
// half-way.
void receive_for(TestSupport::UdpReceiver& receiver, Capture& capture, double seconds,
                 const std::function<void()>& midway) {
  const Clock::time_point start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool halfway = false;
  while (Clock::now() < end) {
    if (!halfway && Clock::now() > start + (end - start) / 2) {
      halfway = true;
      midway();
    }
    pollfd wait{receiver.socket.fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    for (;;) {
      const TestSupport::UdpReceiver::Stamped datagram = receiver.take_stamped();
      if (datagram.data.empty()) break;
      capture.bytes += datagram.data;
      capture.arrivals.resize(capture.bytes.size() / 188, datagram.arrived);
    }
  }
}

const std::uint8_t* packet_at(const std::string& bytes, std::size_t index) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data() + index * 188);
}

unsigned pid_of(const std::uint8_t* packet) { return (packet[1] & 0x1Fu) << 8 | packet[2]; }

// Whether two packets carry the same data where no filter writes: packets
// that start a PES or a table, or carry an adaptation field (and with it
// perhaps a PCR), only need the same PID; the rest are the same but for
// their continuity counters.
bool same_data(const std::uint8_t* sent, const std::uint8_t* own) {
  if (pid_of(sent) != pid_of(own)) return false;
  if ((own[1] & 0x40) || (own[3] & 0x20)) return true;
  return (sent[3] & 0xF0) == (own[3] & 0xF0) && std::memcmp(sent + 4, own + 4, 184) == 0;
}

// Where the capture's last `run` packets lie in the file (a packet index),
// or -1.
long locate_tail(const std::string& capture, const std::string& file, std::size_t run) {
  const std::size_t sent = capture.size() / 188, own = file.size() / 188;
  if (sent < run) return -1;
  for (std::size_t at = 0; at + run <= own; ++at) {
    std::size_t k = 0;
    while (k < run && same_data(packet_at(capture, sent - run + k), packet_at(file, at + k))) ++k;
    if (k == run) return static_cast<long>(at);
  }
  return -1;
}

struct Sound {
  const char* name;
  const char* codec;  // ffmpeg's options
};

void PrintTo(const Sound& sound, std::ostream* out) { *out << sound.name; }

class RtspSeekStampsSorvend : public ::testing::TestWithParam<Sound> {
protected:
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
    }
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
};

TEST_P(RtspSeekStampsSorvend, SoundStaysWithThePicturesAfterASeek) {
  const Sound& sound = GetParam();
  // 20 s of H.264 at 29.97 fps, a key frame a second, at the rate the
  // configuration gives the asset.
  const std::string made = TestSupport::made_once(
      std::string("rtsp-seek-h264-29.97-") + sound.name + "-20s.ts", [&](const std::string& path) {
        return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30000/1001 "
               "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -c:v libx264 -b:v 400k -g 30 -keyint_min 30 "
               "-sc_threshold 0 " +
               std::string(sound.codec) + " -muxrate " + std::to_string(TestSupport::sample_mux_rate) + " -f mpegts '" +
               path + "'";
      });
  ASSERT_FALSE(made.empty());
  const std::string file = TestSupport::read_file(made);
  const std::string asset = server.dir().write("asset.ts", file);
  std::string out;
  ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + asset, out), 0) << out;

  const std::string udp =
      TestSupport::configured_output(TestSupport::read_file(SORVEND_SOURCE_DIR "/conf/sorvend.cfg.xml"), "udp");
  ASSERT_NE(udp.find("ts-timing-adjust"), std::string::npos) << udp;
  const int port = TestSupport::free_port(SOCK_STREAM);
  server.start(
      TestSupport::SorvendProcess::foreground_config(TestSupport::rtsp_sorvend_config(server.dir(), port, asset, udp)));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
  ASSERT_TRUE(TestSupport::wait_until_described(port, url));

  TestSupport::UdpReceiver receiver;
  RawClient client(port);
  auto reply =
      client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: MP2T/H2221/UDP;unicast;client_port=" +
                     std::to_string(receiver.port()) + "\r\n\r\n");
  ASSERT_EQ(reply.code, 200) << reply.reason;
  ASSERT_EQ(reply.headers.get("transport").rfind("MP2T/H2221/UDP;", 0), 0u) << reply.headers.get("transport");
  const std::string session = reply.headers.get("session").substr(0, reply.headers.get("session").find(';'));
  const auto play = [&](const std::string& range) {
    return client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + session + "\r\nRange: " + range + "\r\n\r\n");
  };
  const auto keep_alive = [&] {
    client.request("GET_PARAMETER " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n");
  };
  ASSERT_EQ(play("npt=0-").code, 200);
  Capture capture;
  receive_for(receiver, capture, 2, keep_alive);
  const std::size_t before_seek = capture.arrivals.size();
  reply = play("npt=" + std::to_string(SEEK_TO) + "-");
  ASSERT_EQ(reply.code, 200) << reply.reason;
  EXPECT_EQ(reply.headers.get("range").rfind("npt=12", 0), 0u) << reply.headers.get("range");
  const std::size_t at_seek = capture.arrivals.size();
  receive_for(receiver, capture, 3, keep_alive);
  client.request("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n");
  ASSERT_GT(before_seek, 0u) << "nothing came before the seek";
  ASSERT_GT(capture.arrivals.size(), at_seek) << "nothing came after the seek";

  // The last picture and the last sound sent lie as far apart as the same
  // PES in the file: both moved by one shift.
  const long tail = locate_tail(capture.bytes, file, 64);
  ASSERT_GE(tail, 0) << "the capture's end is nowhere in the file";
  const std::size_t sent = capture.bytes.size() / 188;
  const auto own_at = [&](std::size_t k) { return static_cast<long>(k) - static_cast<long>(sent - 64) + tail; };
  std::int64_t picture = -1, sound_stamp = -1, own_picture = -1, own_sound = -1;
  for (std::size_t k = sent; k-- > at_seek && own_at(k) >= 0 && (picture < 0 || sound_stamp < 0);) {
    TestSupport::PesStart pes, own;
    if (!TestSupport::read_pes_start(packet_at(capture.bytes, k), pes) || pes.pts < 0) continue;
    ASSERT_TRUE(TestSupport::read_pes_start(packet_at(file, static_cast<std::size_t>(own_at(k))), own) &&
                own.stream_id == pes.stream_id)
        << "packet " << k << " of the capture is not the file's packet " << own_at(k);
    const bool video = (pes.stream_id & 0xF0) == 0xE0;
    std::int64_t& last = video ? picture : sound_stamp;
    if (last >= 0) continue;
    last = pes.pts;
    (video ? own_picture : own_sound) = own.pts;
  }
  ASSERT_GE(picture, 0) << "no picture after the seek";
  ASSERT_GE(sound_stamp, 0) << "no sound after the seek";
  const std::int64_t apart = picture - sound_stamp, own_apart = own_picture - own_sound;
  std::cout << sound.name << ": 3 s after the seek the last picture stamp is " << seconds_text(picture)
            << " and the last sound stamp " << seconds_text(sound_stamp) << ", " << seconds_text(apart)
            << " apart; the file has them " << seconds_text(own_apart) << " apart\n";
  EXPECT_LE(std::abs(apart - own_apart), 2 * FRAME_TICKS)
      << "picture " << seconds_text(picture) << ", sound " << seconds_text(sound_stamp) << ": "
      << seconds_text(apart - own_apart) << " further apart than in the file";

  // The PCR never steps back, and keeps its lead over the arrival clock
  // across the seek. A stalled sender only makes the lead smaller while it
  // catches up, so each side is measured by its largest.
  double lead_before = -1e300, lead_after = -1e300, previous = -1, step_back = 0, after_from = 0, after_to = 0;
  for (const auto& pcr : TestSupport::inspect_ts(capture.bytes).pcrs) {
    if (previous >= 0) step_back = std::max(step_back, previous - pcr.seconds);
    previous = pcr.seconds;
    const double lead = pcr.seconds - capture.arrivals[pcr.packet];
    if (pcr.packet < before_seek) {
      lead_before = std::max(lead_before, lead);
    } else if (capture.arrivals[pcr.packet] > capture.arrivals[at_seek] + 1) {
      lead_after = std::max(lead_after, lead);
      if (after_from == 0) after_from = pcr.seconds;
      after_to = pcr.seconds;
    }
  }
  EXPECT_EQ(step_back, 0) << "a PCR stepped back";
  EXPECT_GT(after_to - after_from, 1.0) << "the stream did not play on after the seek";
  EXPECT_NEAR(lead_after, lead_before, LEAD_LIMIT) << "the PCR's lead over the arrivals moved at the seek";
}

INSTANTIATE_TEST_SUITE_P(Sounds, RtspSeekStampsSorvend,
                         ::testing::Values(Sound{"ac3", "-c:a ac3 -b:a 192k"}, Sound{"mp2", "-c:a mp2 -b:a 128k"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace RtspSeekStamps
