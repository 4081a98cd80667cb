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

const char* const CONFIG = R"(<sorvend>
  <groups><group id="live"><buffer size="65536"/></group></groups>
  <inputs><file/></inputs>
  <outputs><udp id="u"><group id="live"/></udp></outputs>
</sorvend>)";

class StreamRoad : public ::testing::Test {
 protected:
  // Plays the file from start_npt and gives what the receiver got, once
  // the stream has ended and `bytes` have come (or a second has passed).
  std::string play(const std::string& path, double start_npt, size_t bytes);

  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  TestSupport::TempDir dir;
};

std::string StreamRoad::play(const std::string& path, double start_npt, size_t bytes) {
  TestSupport::FakeHost host(CONFIG);
  host.assets["sample"] = TestSupport::file_asset("sample", path, PLAY_RATE);

  TestSupport::UdpReceiver sink;
  Torvex::Net::UDPSocket& receiver = sink.socket;
  const timeval tick{0, 20000};  // lets the reader see `done` soon
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::string got;  // the reader's until it is joined
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char data[65536];
    while (!done) {
      const ssize_t n = receiver.crecvfrom(data, sizeof data, 0, nullptr);
      if (n > 0) {
        got.append(data, static_cast<size_t>(n));
        received = got.size();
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
