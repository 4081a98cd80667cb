// A stream paced by its stream thread: by a clock the test moves, and in
// real time from a file on disk to a socket on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/group.h"
#include "core/input.h"
#include "core/output.h"
#include "core/stream.h"
#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/log/stream.h"
#include "net/net/udp_socket.h"
#include "support/fake_clock.h"
#include "support/fake_io.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace Halvern::Streamer;

constexpr int PACING_RATE = 1504000;  // 188000 bytes a second

// Inputs from the "file" element, as a configured server builds them.
class FileServices : public TestSupport::FakeServices {
public:
  std::unique_ptr<Input> open_input(const PlaylistItem& item) override {
    Torvex::XML::Element element("file");
    std::unique_ptr<Input> input = StreamManager::input_registry.create("file", element);
    if (input && !input->open(item)) return nullptr;
    return input;
  }
};

// The stream thread sends what the clock allows at the stream's rate, no
// more and no less, however often it goes round while the clock stands.
TEST(StreamPacing, StreamThreadSendsWhatItsClockAllows) {
  TestSupport::FakeClock clock;
  TestSupport::FakeServices services;
  auto group_element = TestSupport::parse_xml(R"(<group><sleep time="1000"/><buffer size="262144"/></group>)");
  Group group(*group_element, services.config(), nullptr, clock);
  Torvex::XML::Element output_element("fake");
  auto owned_output = std::make_unique<TestSupport::FakeOutput>(output_element);
  TestSupport::FakeOutput* output = owned_output.get();
  StreamRequest request;
  request.asset_id = "movie";
  request.output_id = "fake";
  auto stream = std::make_unique<Stream>(services, 1, 1, request,
                                         TestSupport::fake_playlist({TestSupport::fake_item("movie", 60, PACING_RATE)}),
                                         &group, std::move(owned_output));
  ASSERT_TRUE(stream->start());
  double speed = 1, start = -1, end = -1;
  stream->play(speed, start, end);
  Torvex::Log::StreamSet log;
  double advanced = 0;  // the most time the stream's pacing can have seen
  const auto step = [&](double seconds) {
    clock.advance(seconds);
    advanced += seconds;
    stream->service(clock.wall(), log);
  };
  // Until the rate is taken and the pacing period has begun.
  ASSERT_TRUE(TestSupport::wait_until([&] {
    step(0.01);
    return output->sent_bytes.load() > 0;
  }));
  step(0.1);
  const uint64_t packet = 1316;
  ASSERT_TRUE(TestSupport::wait_until([&] { return output->sent_bytes.load() >= PACING_RATE / 8 / 10 - 2 * packet; }));
  // The stream may still be catching up here, so `base` is at most what
  // was due.
  const uint64_t base = output->sent_bytes.load();
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    step(0.1);
    const uint64_t due = base + static_cast<uint64_t>(n) * PACING_RATE / 8 / 10;
    EXPECT_TRUE(TestSupport::wait_until([&] { return output->sent_bytes.load() + 2 * packet >= due; }))
        << output->sent_bytes.load() << " of " << due;
    EXPECT_LE(output->sent_bytes.load(), static_cast<uint64_t>(advanced * PACING_RATE / 8));
  }
  stream->stop();
}

TEST(StreamPacing, FileReachesALoopbackSocketAtItsRate) {
  Torvex::Init::Sequence::run();  // the "file" and "udp" registrations
  TestSupport::TempDir dir;
  const std::string path = dir.write("movie.ts", std::string(PACING_RATE / 8 * 5, '\x47'));
  Torvex::Net::UDPSocket receiver(Torvex::Net::EndPoint(Torvex::Net::IPAddress("127.0.0.1"), 0));
  ASSERT_GE(receiver.fd, 0);
  receiver.set_timeout(1);

  FileServices services;
  auto group_element = TestSupport::parse_xml("<group/>");
  Group group(*group_element, services.config(), nullptr);
  PlaylistItem item = TestSupport::fake_item("movie", 5, PACING_RATE);
  item.path = path;
  Playlist playlist;
  playlist.items = {item};
  StreamRequest request;
  request.asset_id = "movie";
  request.output_id = "udp";
  Destination to;
  to.address = receiver.local_endpoint();
  request.destinations = {to};
  Torvex::XML::Element output_element("udp");
  std::unique_ptr<Output> output = StreamManager::output_registry.create("udp", output_element);
  ASSERT_NE(output, nullptr);
  auto stream = std::make_unique<Stream>(services, 1, 1, request, playlist, &group, std::move(output));
  ASSERT_TRUE(stream->start());

  std::atomic<bool> running{true};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    char datagram[2048];
    while (running) {
      const ssize_t n = receiver.crecv(datagram, sizeof datagram, 0);
      if (n > 0) received += n;
    }
  });

  double speed = 1, start = -1, end = -1;
  stream->play(speed, start, end);
  const auto pass = [&](double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Torvex::Log::StreamSet log;
    while (std::chrono::steady_clock::now() < until) {
      stream->service(Torvex::Time::Stamp::now(), log);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  pass(0.5);  // buffers fill, the rate is taken
  const uint64_t before = received;
  const auto t0 = std::chrono::steady_clock::now();
  pass(2.5);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(received - before) / elapsed;
  running = false;
  stream->stop();
  receiver.shutdown();
  reader.join();

  EXPECT_NEAR(rate, PACING_RATE / 8.0, PACING_RATE / 8.0 * 0.05);
  EXPECT_EQ(stream->get_state_name(), "stopped");
}

}  // namespace
