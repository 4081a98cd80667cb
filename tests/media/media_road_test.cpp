// The file input feeding the outputs and their filters, checked with real
// readers: the bytes that arrive, their framing, and ffprobe and curl on what
// was sent.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/output.h"
#include "core/read_buffer.h"
#include "core/stream_manager.h"
#include "foundation/misc/segment_buffer.h"
#include "media/file_input.h"
#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/sample_stream.h"
#include "support/tcp_pair.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/udp_receiver.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::SampleVideo;
using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;

const IPAddress LOOPBACK(0x7f000001);
// Seven transport-stream packets of 188 bytes, so full datagrams cut a file of whole packets only
// at packet boundaries.
constexpr std::uint32_t DATAGRAM = 1316;

std::string probe_codec(const std::string& path) {
  std::string output;
  TestSupport::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of default=nw=1:nk=1 '" + path + "'",
      output);
  // Only the first line counts, as ffprobe can name a transport stream's codec more than once.
  // With no newline, find gives npos and the whole output is returned; if ffprobe prints nothing,
  // the caller compares against an empty string.
  return output.substr(0, output.find('\n'));
}

// Reads from a connection until the peer closes it.
std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  // Ends on 0, when the peer has shut its sending side, and also on an error. The test must
  // therefore shut the other end down before it joins a thread running this, or the join never
  // returns.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
  return got;
}

// Each test calls load first, which fills expected and buffer, then send_all, which reads buffer.
// What a receiver gathered is compared with expected.
class MediaRoad : public ::testing::Test {
protected:
  std::unique_ptr<Output> make_output(const std::string& xml) {
    auto element = TestSupport::parse_xml(xml);
    return std::unique_ptr<Output>(StreamManager::output_registry.create(element->name, *element));
  }

  // The whole sample read through the file input (direct I/O) into one
  // buffer, as the stream's read buffers hold it.
  void load(SampleVideo video) {
    const std::string path = TestSupport::sample_stream(video);
    ASSERT_FALSE(path.empty());
    // Read apart from the file input, so the comparisons also catch bytes that the input itself
    // gets wrong.
    expected = TestSupport::read_file(path);
    auto element = TestSupport::parse_xml("<file/>");
    std::unique_ptr<Input> input(StreamManager::input_registry.create("file", *element));
    ASSERT_TRUE(input->open(assets.directory.file_item("sample", path, TestSupport::sample_mux_rate)));
    buffer = std::make_unique<ReadBuffer>(expected.size() + 4096);
    // The input needs somewhere to put rates and access points; nothing here looks at them, and
    // they go when load returns.
    RingQueue<RateEntry> rates(100);
    RingQueue<AccessPoint> points(100);
    // Moves on by what each read returned, so the next read continues there; a read of 0 ends the
    // loop.
    std::uint64_t position = 0;
    while (const std::uint64_t n = input->read(*buffer, {}, {}, position, rates, points)) position += n;
    ASSERT_EQ(buffer->length, expected.size());
  }

  // Sends the buffer in packets as the stream does, the last one short, then
  // the final empty unit; after each send `after_send` collects what arrived.
  void send_all(Output& output, std::vector<Destination>& destinations, const std::function<void()>& after_send) {
    std::uint64_t offset = 0;
    for (int i = 0; offset < buffer->length; ++i) {
      // Built afresh from the whole buffer each time, then advanced past what has been sent: after
      // two full datagrams, consume drops 2632 bytes.
      Torvex::Misc::SegmentBuffer unit(8);
      unit.add(buffer->segments);
      unit.consume(offset);
      const std::uint64_t available = buffer->length - offset;
      // With 3000 bytes the units are 1316, 1316 and 368, and only the last may go out short.
      // Exactly 1316 left still counts as a full one.
      const SendFlags flags = available < DATAGRAM ? SendFlags::SHORT_ALLOWED : SendFlags::NONE;
      const int sent = output.send(unit, destinations, flags, available, DATAGRAM, i * 0.01, i * 0.01);
      // A send that took nothing would leave offset where it is, and the loop would never end.
      ASSERT_GT(sent, 0);
      offset += static_cast<std::uint64_t>(sent);
      output.flush();  // the end of the stream thread's cycle
      after_send();
    }
    Torvex::Misc::SegmentBuffer last;
    // An empty unit still goes through the filters, which is where the bare RTP header, the empty
    // interleaved frame and the last HTTP chunk come from. Its time of 9 does not continue the 10
    // ms steps above.
    ASSERT_EQ(output.send(last, destinations, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED, 0, 0, 9, 9), 0);
    output.flush();
  }

  TestSupport::TestDirectory assets;
  TestSupport::TempDir dir;
  std::string expected;
  std::unique_ptr<ReadBuffer> buffer;
};

using Receiver = TestSupport::UdpReceiver;

// Adds the parameter to the plain fixture, which the TEST_F cases below use without one.
class MediaRoadByVideo : public MediaRoad, public ::testing::WithParamInterface<SampleVideo> {};

TEST_P(MediaRoadByVideo, UdpDestinationsReceiveTheFileByteForByte) {
  load(GetParam());
  auto output = make_output("<udp/>");
  Receiver one, two;
  // UDP needs only the address, hence -1; the TCP tests put their connected socket in that place.
  std::vector<Destination> destinations = {{one.socket.local_endpoint(), -1}, {two.socket.local_endpoint(), -1}};
  std::string got_one, got_two;
  // Both sockets are read after every unit, so datagrams don't pile up in their receive queues.
  send_all(*output, destinations, [&] {
    got_one += one.next();
    got_two += two.next();
  });
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
  EXPECT_TRUE(got_one == expected);
  EXPECT_TRUE(got_two == expected);
  EXPECT_EQ(one.next(), "");  // the final empty unit is an empty datagram
  const std::string file = dir.write("udp.ts", got_one);
  EXPECT_EQ(probe_codec(file), GetParam() == SampleVideo::H264 ? "h264" : "mpeg2video");
}

TEST_P(MediaRoadByVideo, TcpConnectionsReceiveWhatFfprobeReads) {
  load(GetParam());
  auto output = make_output("<tcp/>");
  TestSupport::TCPPair pair;
  std::string got;
  // Reads while send_all writes; with nobody reading, a sample larger than the socket buffers
  // could not be sent whole.
  std::thread reader([&] { got = drain(pair.client); });
  std::vector<Destination> destinations = {{EndPoint(LOOPBACK, 0), pair.server}};
  send_all(*output, destinations, [] {});
  ::shutdown(pair.server, SHUT_WR);
  // The reader thread owns got until this join.
  reader.join();
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(probe_codec(dir.write("tcp.ts", got)), GetParam() == SampleVideo::H264 ? "h264" : "mpeg2video");
}

INSTANTIATE_TEST_SUITE_P(Samples, MediaRoadByVideo, ::testing::Values(SampleVideo::MPEG2, SampleVideo::H264),
                         [](const auto& param_info) {
                           return param_info.param == SampleVideo::H264 ? "H264" : "MPEG2";
                         });

TEST_F(MediaRoad, RtpDatagramsCarryTheFileWithRisingHeaders) {
  load(SampleVideo::MPEG2);
  auto output = make_output("<udp><filters><rtp/></filters></udp>");
  Receiver receiver;
  std::vector<Destination> destinations = {{receiver.socket.local_endpoint(), -1}};
  std::vector<std::string> datagrams;
  send_all(*output, destinations, [&] { datagrams.push_back(receiver.next()); });
  datagrams.push_back(receiver.next());  // the final unit: a header alone

  // RTP header fields are in network order, high byte first.
  auto u16 = [](const std::string& d, size_t at) {
    return static_cast<std::uint16_t>(std::uint8_t(d[at]) << 8 | std::uint8_t(d[at + 1]));
  };
  auto u32 = [&](const std::string& d, size_t at) { return std::uint32_t{u16(d, at)} << 16 | u16(d, at + 2); };
  std::string payload;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const std::string& d = datagrams[i];
    // The fixed RTP header is 12 bytes; the reads below index into it.
    ASSERT_GE(d.size(), 12u) << i;
    EXPECT_EQ(std::uint8_t(d[0]) >> 6, 2) << i;  // RTP version 2
    EXPECT_EQ(std::uint8_t(d[1]), 33) << i;      // MPEG-2 transport stream
    // The SSRC, which must stay the same for the whole stream.
    EXPECT_EQ(u32(d, 8), u32(datagrams[0], 8)) << i;
    // The sequence number may start anywhere and wraps at 16 bits: from 65534, the datagram with i
    // = 2 carries 0.
    EXPECT_EQ(u16(d, 2), static_cast<std::uint16_t>(u16(datagrams[0], 2) + i)) << i;
    // The stream thread's clock, 10 ms a unit here, at 90 kHz.
    const auto ticks = static_cast<std::uint32_t>(static_cast<std::int64_t>(static_cast<double>(i) * 0.01 * 90000.0));
    // The final unit is left out because send_all gives it time 9, not i * 0.01.
    if (i + 1 < datagrams.size()) {
      EXPECT_EQ(u32(d, 4), ticks) << i;
    }
    payload += d.substr(12);
  }
  EXPECT_EQ(datagrams.back().size(), 12u);
  EXPECT_TRUE(payload == expected);
}

TEST_F(MediaRoad, RtspInterleavedFramesCarryTheFileOnTheChannel) {
  load(SampleVideo::MPEG2);
  auto output = make_output("<tcp><filters><rtsp-interleave/></filters></tcp>");
  TestSupport::TCPPair pair;
  std::string got;
  std::thread reader([&] { got = drain(pair.client); });
  // For this filter the endpoint's port carries the interleaved channel, 3, expected in every
  // frame's second byte.
  std::vector<Destination> destinations = {{EndPoint(LOOPBACK, 3), pair.server}};
  send_all(*output, destinations, [] {});
  ::shutdown(pair.server, SHUT_WR);
  reader.join();

  std::string payload;
  size_t at = 0, frames = 0;
  while (at + 4 <= got.size()) {
    ASSERT_EQ(got[at], '$') << at;
    ASSERT_EQ(got[at + 1], 3) << at;
    const size_t length = std::uint8_t(got[at + 2]) << 8 | std::uint8_t(got[at + 3]);
    ASSERT_LE(length, DATAGRAM);
    // If the last frame is cut off, substr returns what there is, but at still moves past the end
    // and the check after the loop fails.
    payload += got.substr(at + 4, length);
    at += 4 + length;
    ++frames;
  }
  EXPECT_EQ(at, got.size());
  // Units rounded up, plus one: 3000 bytes make 3 frames and the empty one, so 4.
  EXPECT_EQ(frames, (expected.size() + DATAGRAM - 1) / DATAGRAM + 1);  // and the empty final frame
  EXPECT_TRUE(payload == expected);
}

TEST_F(MediaRoad, CurlReadsTheChunkedBodyWhole) {
  load(SampleVideo::H264);
  auto output = make_output("<tcp><filters><http-chunked/></filters></tcp>");
  TestSupport::Listener listener;
  const std::string body = dir / "body.ts";
  TestSupport::ChildProcess curl({"/usr/bin/curl", "-s", "-S", "--max-time", "20", "-o", body,
                                  "http://127.0.0.1:" + std::to_string(listener.address.port) + "/a.ts"},
                                 dir.path());
  pollfd wait{listener.fd, POLLIN, 0};
  // Bounds the wait, so that accept does not block for ever if curl never connects.
  ASSERT_EQ(::poll(&wait, 1, 10000), 1) << curl.err();
  const int fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::string request;
  // Read one byte at a time to stop exactly at the blank line that ends the request.
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) request += c;
  // The test writes the response head itself; the output adds only the chunked body.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::vector<Destination> destinations = {{EndPoint(LOOPBACK, 0), fd}};
  // No reader thread is needed, as curl empties the connection from its own process.
  send_all(*output, destinations, [] {});
  // curl ends on the last chunk, before the connection closes.
  EXPECT_EQ(curl.wait(20), 0) << curl.err();
  ::close(fd);
  // curl has removed the chunk framing, so the saved body must equal the sample.
  EXPECT_TRUE(TestSupport::read_file(body) == expected);
  EXPECT_EQ(probe_codec(body), "h264");
}

}  // namespace
}  // namespace Halvern::Streamer
