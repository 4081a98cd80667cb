// The transport-stream filters on a whole stream: the stream manager plays a
// sample file through the file input and a UDP output, a seek jumps back in
// it, and what the receiver gets stays one unbroken stream.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_manager.h"
#include "core/stream_notification.h"
#include "core/stream_result.h"
#include "support/child_process.h"
#include "support/fake_io.h"
#include "support/index2_builder.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

// Eight times the file's own rate, to keep the test short; the filters see
// a seek as a jump however fast the stream goes.
constexpr int SAMPLE_PLAY_RATE = 8 * TestSupport::sample_mux_rate;

const char* const CONFIG = R"(<sorvend>
  <groups><group id="live"><buffer size="65536"/></group></groups>
  <inputs><file/></inputs>
  <outputs>
    <udp id="filtered"><group id="live"/><filters>
      <ts-timing-adjust><normal play="yes"/><trick mode="yes"/></ts-timing-adjust>
      <ts-cc-adjust><normal play="yes"/><trick mode="yes"/></ts-cc-adjust>
    </filters></udp>
    <udp id="plain"><group id="live"/></udp>
  </outputs>
</sorvend>)";

// Collects datagrams on a thread of its own until it goes.
class Collector {
public:
  Collector() {
    const timeval tick{0, 20000};
    ::setsockopt(sink.socket.fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    reader = std::thread([this] {
      char data[65536];
      while (!done) {
        const ssize_t n = sink.socket.crecvfrom(data, sizeof data, 0, nullptr);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> hold(mutex);
        got.append(data, static_cast<size_t>(n));
        size = got.size();
      }
    });
  }
  ~Collector() {
    done = true;
    reader.join();
  }
  std::string bytes() {
    std::lock_guard<std::mutex> hold(mutex);
    return got;
  }

  TestSupport::UdpReceiver sink;
  std::atomic<size_t> size{0};

private:
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::string got;
  std::thread reader;
};

class TSFiltersRoad : public ::testing::Test {
protected:
  // Plays the sample from its start, seeks back to 0.05 s once 0.15 s of it
  // has arrived, and gives what arrived by the end.
  std::string play_with_seek(const std::string& output_id) {
    TestSupport::FakeHost host(CONFIG);
    host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, SAMPLE_PLAY_RATE);

    Collector collector;
    StreamManager manager(host);
    manager.configure_groups();
    StreamRequest request;
    request.asset_id = "sample";
    request.output_id = output_id;
    request.destinations = {{collector.sink.address(), -1}};
    StreamResult result;
    EXPECT_TRUE(manager.start_stream(request, result)) << refusal_reason(result.refusal);
    double speed = 1, from = -1, to = -1;
    EXPECT_TRUE(manager.play_stream(result.stream_id, speed, from, to));
    auto serve_until = [&](const std::function<bool()>& condition) {
      return TestSupport::wait_until(
          [&] {
            manager.service();
            return condition();
          },
          20);
    };
    EXPECT_TRUE(serve_until([&] { return collector.size >= 150000; }));
    from = 0.05;
    EXPECT_TRUE(manager.play_stream(result.stream_id, speed, from, to));
    EXPECT_TRUE(serve_until([&] {
      for (const auto& [type, id] : host.events())
        if (type == StreamNotification::ENDED && id == result.stream_id) return true;
      return false;
    }));
    manager.stop_stream(result.stream_id);
    // The whole file after the seek point, and more than before it.
    TestSupport::wait_until([&] { return collector.size >= file_size - 50000 + 150000; }, 2);
    manager.shutdown();
    return collector.bytes();
  }

  void SetUp() override {
    const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
    ASSERT_FALSE(content.empty());
    file_size = content.size();
    path = dir.write("a.ts", content);
    // An access point every 100 packets, at 8 Mbit/s of play time.
    std::vector<Index2::Block> blocks;
    for (std::uint64_t offset = 0; offset < content.size(); offset += 18800)
      blocks.push_back(Index2::Testing::make_block(0, offset, static_cast<double>(offset) / 1e6,
                                                   Index2::Block::FLAG_NEW_NPT | Index2::Block::FLAG_INTRA));
    blocks.push_back(Index2::Testing::make_block(0, content.size(), static_cast<double>(content.size()) / 1e6,
                                                 Index2::Block::FLAG_NEW_NPT));
    dir.write("a.ts.hvi2", Index2::Testing::build_index(256, blocks));
  }

  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  TestSupport::TempDir dir;
  std::string path;
  std::size_t file_size = 0;
};

bool pcrs_move_forward(const TestSupport::TsInspection& seen) {
  for (std::size_t i = 1; i < seen.pcrs.size(); ++i)
    if (seen.pcrs[i].seconds < seen.pcrs[i - 1].seconds) return false;
  return !seen.pcrs.empty();
}

TEST_F(TSFiltersRoad, ASeekLeavesCountersAndClockUnbroken) {
  const TestSupport::TsInspection seen = TestSupport::inspect_ts(play_with_seek("filtered"));
  EXPECT_GT(seen.packets * 188, file_size);  // the seek went back
  EXPECT_TRUE(seen.continuity_errors.empty()) << seen.continuity_errors.front();
  EXPECT_TRUE(pcrs_move_forward(seen));

  // Without the filters the receiver sees the seek.
  const TestSupport::TsInspection plain = TestSupport::inspect_ts(play_with_seek("plain"));
  EXPECT_GT(plain.packets * 188, file_size);
  EXPECT_FALSE(plain.continuity_errors.empty());
  EXPECT_FALSE(pcrs_move_forward(plain));
}

}  // namespace
}  // namespace Halvern::Streamer
