// A whole stream on the real media plug-ins: the stream manager plays a
// sample file through the file input and the UDP output, paced by its group's
// stream thread, and the receiver gets the file byte for byte.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_manager.h"
#include "core/stream_notification.h"
#include "core/stream_result.h"
#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/fake_io.h"
#include "support/sample_stream.h"
#include "support/index2_builder.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

// Played eight times faster than the file's own rate, to keep the test short.
constexpr int PLAY_RATE = 8 * TestSupport::sample_mux_rate;

// The configuration with the given output settings (children of "udp").
std::string config(const std::string& output_settings = "") {
  return R"(<sorvend>
  <groups><group id="live"><buffer size="65536"/></group></groups>
  <inputs><file/></inputs>
  <outputs><udp id="u"><group id="live"/>)" +
         output_settings + R"(</udp></outputs>
</sorvend>)";
}

class StreamRoad : public ::testing::Test {
 protected:
  // Plays the file from start_npt and gives what the receiver got, once
  // the stream has ended and `bytes` have come (or a second has passed).
  std::string play(const std::string& path, double start_npt, size_t bytes);
  // The same, datagram by datagram, through a UDP output with these settings.
  std::vector<std::string> play_datagrams(const std::string& path, double start_npt, size_t bytes,
                                          const std::string& output_settings);

  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  TestSupport::TempDir dir;
};

std::string StreamRoad::play(const std::string& path, double start_npt, size_t bytes) {
  std::string whole;
  for (const std::string& datagram : play_datagrams(path, start_npt, bytes, "")) whole += datagram;
  return whole;
}

std::vector<std::string> StreamRoad::play_datagrams(const std::string& path, double start_npt, size_t bytes,
                                                    const std::string& output_settings) {
  TestSupport::FakeHost host(config(output_settings));
  host.assets["sample"] = TestSupport::file_asset("sample", path, PLAY_RATE);

  TestSupport::UdpReceiver sink;
  Torvex::Net::UDPSocket& receiver = sink.socket;
  const timeval tick{0, 20000};  // lets the reader see `done` soon
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::vector<std::string> got;  // the reader's until it is joined
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char data[65536];
    while (!done) {
      const ssize_t n = receiver.crecvfrom(data, sizeof data, 0, nullptr);
      if (n >= 0) {
        got.emplace_back(data, static_cast<size_t>(n));
        received += static_cast<size_t>(n);
      }
    }
  });

  StreamManager manager(host);
  manager.configure_groups();
  StreamRequest request;
  request.asset_id = "sample";
  request.output_id = "u";
  request.destinations = {{receiver.local_endpoint(), -1}};
  request.start_npt = start_npt;
  StreamResult result;
  EXPECT_TRUE(manager.start_stream(request, result)) << refusal_reason(result.refusal);
  EXPECT_NE(result.source.port, 0);  // the UDP output's own port
  double speed = 1, from = -1, to = -1;
  EXPECT_TRUE(manager.play_stream(result.stream_id, speed, from, to));
  const bool ended = TestSupport::wait_until(
      [&] {
        manager.service();
        for (const auto& [type, id] : host.events())
          if (type == StreamNotification::ENDED && id == result.stream_id) return true;
        return false;
      },
      20);
  EXPECT_TRUE(ended);
  manager.stop_stream(result.stream_id);
  TestSupport::wait_until([&] { return received >= bytes; }, 1);
  done = true;
  reader.join();
  // The final empty datagram may come after the reader stopped: never kept.
  while (!got.empty() && got.back().empty()) got.pop_back();
  return got;
}

TEST_F(StreamRoad, AStreamPlaysTheFileThroughTheUdpOutput) {
  const std::string path = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(path.empty());
  const std::string expected = TestSupport::read_file(path);
  const std::string got = play(path, 0, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// The payloads of RTP datagrams, after checking that their sequence numbers
// run on by one (the first is random, and so are the time stamps).
std::vector<std::string> rtp_payloads(const std::vector<std::string>& datagrams) {
  std::vector<std::string> payloads;
  unsigned expected = 0;
  for (const std::string& d : datagrams) {
    if (d.size() < 12) {
      ADD_FAILURE() << "a datagram of " << d.size() << " bytes";
      break;
    }
    const unsigned sequence = static_cast<unsigned char>(d[2]) << 8 | static_cast<unsigned char>(d[3]);
    if (!payloads.empty()) {
      EXPECT_EQ(sequence, expected) << "datagram " << payloads.size();
    }
    expected = (sequence + 1) & 0xffff;
    payloads.push_back(d.substr(12));
  }
  return payloads;
}

// Batched sends change the system calls, not what goes on the wire: a paced
// stream captured on loopback is the same datagrams in the same order as
// with one call per datagram. The batch points into the read buffers, which
// the small buffers here have the main thread empty and refill many times
// over; the RTP filter rewrites one header for every datagram.
TEST_F(StreamRoad, BatchedSendsPutTheSameDatagramsOnTheWire) {
  const std::string path = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(path.empty());
  const size_t size = TestSupport::read_file(path).size();
  for (const std::string filters : {"", "<filters><rtp/></filters>"}) {
    const bool rtp = !filters.empty();
    const auto wire = [&](const char* mode) {
      const std::vector<std::string> got =
          play_datagrams(path, 0, size, filters + "<batch mode='" + mode + "'/>");
      return rtp ? rtp_payloads(got) : got;
    };
    const std::vector<std::string> single = wire("off");
    ASSERT_GT(single.size(), 100u) << filters;
    EXPECT_EQ(single.front().size(), 1316u) << filters;
    for (const char* mode : {"segment", "multiple"}) {
      const std::vector<std::string> batched = wire(mode);
      EXPECT_EQ(batched.size(), single.size()) << mode << filters;
      EXPECT_TRUE(batched == single) << mode << filters;
    }
  }
}

TEST_F(StreamRoad, AStreamStartedPartWayBeginsWhereTheIndexSays) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_FALSE(content.empty());
  const std::string path = dir.write("a.ts", content);
  // An access point every 20 ms and 20000 bytes (8 Mbit/s) of play time.
  std::vector<Index2::Block> blocks;
  for (std::uint64_t offset = 0; offset < content.size(); offset += 20000)
    blocks.push_back(Index2::Testing::make_block(0, offset, static_cast<double>(offset) / 1e6,
                                                 Index2::Block::FLAG_NEW_NPT | Index2::Block::FLAG_INTRA));
  blocks.push_back(Index2::Testing::make_block(0, content.size(), static_cast<double>(content.size()) / 1e6,
                                               Index2::Block::FLAG_NEW_NPT));
  dir.write("a.ts.hvi2", Index2::Testing::build_index(256, blocks));
  const std::string got = play(path, 0.1, content.size() - 100000);
  EXPECT_EQ(got.size(), content.size() - 100000);
  EXPECT_TRUE(got == content.substr(100000));
}

}  // namespace
}  // namespace Halvern::Streamer
