// A whole stream on the real media plug-ins: the stream manager plays a
// sample file through the file input and the UDP output, paced by its group's
// stream thread, and the receiver gets the file byte for byte.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_manager.h"
#include "core/stream_notification.h"
#include "core/stream_result.h"
#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/fake_io.h"
#include "support/index2_builder.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

// Played eight times faster than the file's own rate, to keep the test short.
constexpr int PLAY_RATE = 8 * TestSupport::sample_mux_rate;

// The configuration with the given output settings (children of "udp").
std::string config(const std::string& output_settings = "", int buffers = 2) {
  return R"(<sorvend>
  <groups><group id="live"><buffer size="65536" count=")" +
         std::to_string(buffers) + R"("/></group></groups>
  <inputs><file/></inputs>
  <outputs><udp id="u"><group id="live"/>)" +
         output_settings + R"(</udp></outputs>
</sorvend>)";
}

// How a stream is played: the play requests (stream NPTs, -1 for none)
// made right after the start, and one made once `later_after` bytes have
// come.
struct Plays {
  struct Range {
    double from = -1, to = -1;
  };
  std::vector<Range> first{{}};
  std::size_t later_after = 0;
  std::optional<Range> later;
  int buffers = 2;
  int rate = PLAY_RATE;  // the asset's, in bit/s
};

class StreamRoad : public ::testing::Test {
protected:
  // Plays the file from start_npt and gives what the receiver got, once
  // the stream has ended and `bytes` have come (or a second has passed).
  std::string play(const std::string& path, double start_npt, size_t bytes, const Plays& plays = {});
  // The same, datagram by datagram, through a UDP output with these settings.
  std::vector<std::string> play_datagrams(const std::string& path, double start_npt, size_t bytes,
                                          const std::string& output_settings, const Plays& plays = {});

  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  TestSupport::TempDir dir;
};

std::string StreamRoad::play(const std::string& path, double start_npt, size_t bytes, const Plays& plays) {
  std::string whole;
  for (const std::string& datagram : play_datagrams(path, start_npt, bytes, "", plays)) whole += datagram;
  return whole;
}

std::vector<std::string> StreamRoad::play_datagrams(const std::string& path, double start_npt, size_t bytes,
                                                    const std::string& output_settings, const Plays& plays) {
  TestSupport::FakeHost host(config(output_settings, plays.buffers));
  host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, plays.rate);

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
  const auto play_range = [&](Plays::Range range) {
    double speed = 1;
    EXPECT_TRUE(manager.play_stream(result.stream_id, speed, range.from, range.to));
  };
  for (const Plays::Range& range : plays.first) play_range(range);
  bool later_done = !plays.later;
  const bool ended = TestSupport::wait_until(
      [&] {
        if (!later_done && received >= plays.later_after) {
          play_range(*plays.later);
          later_done = true;
        }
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
  // Whatever came beyond the bytes waited for: all of it was sent before
  // the stream ended.
  char rest[65536];
  for (ssize_t n; (n = receiver.crecvfrom(rest, sizeof rest, MSG_DONTWAIT, nullptr)) >= 0;)
    got.emplace_back(rest, static_cast<size_t>(n));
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
// with one call per datagram, whether the offload sends go through the
// stream thread's io_uring or not. The batch points into the read buffers,
// which the small buffers here have the main thread empty and refill many
// times over; the RTP filter rewrites one header for every datagram.
TEST_F(StreamRoad, BatchedSendsPutTheSameDatagramsOnTheWire) {
  const std::string path = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(path.empty());
  const size_t size = TestSupport::read_file(path).size();
  for (const std::string filters : {"", "<filters><rtp/></filters>"}) {
    const bool rtp = !filters.empty();
    const auto wire = [&](const std::string& batch) {
      const std::vector<std::string> got = play_datagrams(path, 0, size, filters + batch);
      return rtp ? rtp_payloads(got) : got;
    };
    const std::vector<std::string> single = wire("<batch mode='off'/>");
    ASSERT_GT(single.size(), 100u) << filters;
    EXPECT_EQ(single.front().size(), 1316u) << filters;
    for (const char* batch :
         {"<batch mode='segment'/>", "<batch mode='segment' ring='no'/>", "<batch mode='multiple'/>"}) {
      const std::vector<std::string> batched = wire(batch);
      EXPECT_EQ(batched.size(), single.size()) << batch << filters;
      EXPECT_TRUE(batched == single) << batch << filters;
    }
  }
}

// A copy of the sample with an index that has an access point every 20000
// bytes, played at `bytes_per_second` (the sample's own rate does not count).
std::string indexed_copy(TestSupport::TempDir& dir, const std::string& content, double bytes_per_second) {
  const std::string path = dir.write("a.ts", content);
  std::vector<Index2::Block> blocks;
  for (std::uint64_t offset = 0; offset < content.size(); offset += 20000)
    blocks.push_back(Index2::Testing::make_block(0, offset, static_cast<double>(offset) / bytes_per_second,
                                                 Index2::Block::FLAG_NEW_NPT | Index2::Block::FLAG_INTRA));
  blocks.push_back(Index2::Testing::make_block(
      0, content.size(), static_cast<double>(content.size()) / bytes_per_second, Index2::Block::FLAG_NEW_NPT));
  dir.write("a.ts.hvi2", Index2::Testing::build_index(256, blocks));
  return path;
}

TEST_F(StreamRoad, AStreamStartedPartWayBeginsWhereTheIndexSays) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_FALSE(content.empty());
  const std::string path = indexed_copy(dir, content, PLAY_RATE / 8.0);
  const std::string got = play(path, 0.1, content.size() - 100000);
  EXPECT_EQ(got.size(), content.size() - 100000);
  EXPECT_TRUE(got == content.substr(100000));
}

// A stream starts with its four buffers of 64 KiB full; an end that lies
// in that data stops it there, not where its reads would have stopped.
TEST_F(StreamRoad, APlayEndsWhereItsRangeEndsWhateverIsBuffered) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_GT(content.size(), 320000u);
  using Range = Plays::Range;
  struct Case {
    const char* name;
    std::vector<Range> first;
    std::optional<Range> later;  // once 20000 bytes have come
    int rate;
    std::size_t from, to;  // the bytes of the file that are to come
  };
  const std::size_t all = content.size();
  const Case cases[] = {
      {"inside the first buffer", {{-1, 0.04}}, std::nullopt, PLAY_RATE, 0, 40000},
      {"across buffers", {{-1, 0.14}}, std::nullopt, PLAY_RATE, 0, 140000},
      {"beyond the buffered data", {{-1, 0.3}}, std::nullopt, PLAY_RATE, 0, 300000},
      {"removed again", {{-1, 0.04}, {-1, -1}}, std::nullopt, PLAY_RATE, 0, all},
      {"moved later", {{-1, 0.04}, {-1, 0.2}}, std::nullopt, PLAY_RATE, 0, 200000},
      {"after a seek", {{0.1, 0.2}}, std::nullopt, PLAY_RATE, 100000, 200000},
      // Slower, so that the end is surely ahead of what has been sent.
      {"set while playing", {{}}, Range{-1, 1.6}, 1000000, 0, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir copy;
    Plays plays;
    plays.first = c.first;
    plays.later_after = 20000;
    plays.later = c.later;
    plays.rate = c.rate;
    plays.buffers = 4;
    const std::string got = play(indexed_copy(copy, content, plays.rate / 8.0), 0, c.to - c.from, plays);
    EXPECT_EQ(got.size(), c.to - c.from);
    EXPECT_TRUE(got == content.substr(c.from, c.to - c.from));
  }
}

}  // namespace
}  // namespace Halvern::Streamer
