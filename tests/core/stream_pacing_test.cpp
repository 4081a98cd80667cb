// A stream paced by its stream thread on a clock the test moves, into a
// fake output and from a file on disk to a socket on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// Moves `clock` on and checks that the bytes `sent` counts (those that
// reached the far end) catch up, after each step, with what the stream's
// rate allows, and never pass it. The far end is waited for, never timed:
// a busy machine only makes it later.
void expect_paced(TestSupport::FakeClock& clock, Stream& stream, const std::function<uint64_t()>& sent) {
  Torvex::Log::StreamSet log;
  double advanced = 0;  // the most time the stream's pacing can have seen
  const auto step = [&](double seconds) {
    clock.advance(seconds);
    advanced += seconds;
    stream.service(clock.wall(), log);
  };
  // Until the rate is taken and the pacing period has begun.
  ASSERT_TRUE(TestSupport::wait_until([&] {
    step(0.01);
    return sent() > 0;
  }));
  step(0.1);
  const uint64_t packet = 1316;
  ASSERT_TRUE(TestSupport::wait_until([&] { return sent() >= PACING_RATE / 8 / 10 - 2 * packet; }));
  // The stream may still be catching up here (with the clock standing, a
  // packet a cycle), so `base` is at most what was due.
  const uint64_t base = sent();
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    step(0.1);
    const uint64_t due = base + static_cast<uint64_t>(n) * PACING_RATE / 8 / 10;
    EXPECT_TRUE(TestSupport::wait_until([&] { return sent() + 2 * packet >= due; })) << sent() << " of " << due;
    EXPECT_LE(sent(), static_cast<uint64_t>(advanced * PACING_RATE / 8));
  }
}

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
  expect_paced(clock, *stream, [&] { return output->sent_bytes.load(); });
  stream->stop();
}

// The same from a file on disk, through the UDP output, to a socket on
// loopback.
TEST(StreamPacing, FileReachesALoopbackSocketAtItsRate) {
  Torvex::Init::Sequence::run();  // the "file" and "udp" registrations
  TestSupport::TempDir dir;
  // Longer than the test's clock runs, however late the first send is seen.
  constexpr int SECONDS = 30;
  const std::string path = dir.write("movie.ts", std::string(PACING_RATE / 8 * SECONDS, '\x47'));
  Torvex::Net::UDPSocket receiver(Torvex::Net::EndPoint(Torvex::Net::IPAddress("127.0.0.1"), 0));
  ASSERT_GE(receiver.fd, 0);
  receiver.set_timeout(1);

  TestSupport::FakeClock clock;
  FileServices services;
  auto group_element = TestSupport::parse_xml(R"(<group><sleep time="1000"/></group>)");
  Group group(*group_element, services.config(), nullptr, clock);
  PlaylistItem item = TestSupport::fake_item("movie", SECONDS, PACING_RATE);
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
  expect_paced(clock, *stream, [&] { return received.load(); });
  running = false;
  stream->stop();
  receiver.shutdown();
  reader.join();
  EXPECT_EQ(stream->get_state_name(), "stopped");
}

}  // namespace
