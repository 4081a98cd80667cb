// A whole stream on the real media plug-ins: the stream manager plays a
// sample file through the file input and the UDP output, paced by its group's
// stream thread, and the receiver gets the file byte for byte.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/stream_manager.h"
#include "core/stream_notification.h"
#include "core/stream_result.h"
#include "foundation/init/sequence.h"
#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/fake_io.h"
#include "support/sample_stream.h"
#include "support/test_directory.h"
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

TEST(StreamRoad, AStreamPlaysTheFileThroughTheUdpOutput) {
  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  const std::string path = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(path.empty());
  const std::string expected = TestSupport::read_file(path);

  TestSupport::FakeHost host(CONFIG);
  PlaylistItem item;
  item.id = "sample";
  item.type = "file";
  item.path = path;
  item.rate = PLAY_RATE;
  item.length = expected.size();
  item.early_end = -1;
  Playlist playlist;
  playlist.id = "sample";
  playlist.items = {item};
  host.assets["sample"].variants = {playlist};

  Torvex::Net::UDPSocket receiver(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0));
  const int room = 4 << 20;
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  receiver.set_timeout(1);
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
  StreamResult result;
  ASSERT_TRUE(manager.start_stream(request, result)) << result.status << " " << result.reason;
  EXPECT_NE(result.source.port, 0);  // the UDP output's own port
  double speed = 1, from = -1, to = -1;
  ASSERT_TRUE(manager.play_stream(result.stream_id, speed, from, to));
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
  TestSupport::wait_until([&] { return received >= expected.size(); }, 2);
  done = true;
  reader.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace Halvern::Streamer
