// A stream paced in real time: a file on disk, a real stream thread, UDP
// datagrams to a socket on loopback.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/group.h"
#include "core/input.h"
#include "core/output.h"
#include "core/read_buffer.h"
#include "core/stream.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/udp_socket.h"
#include "support/fake_io.h"
#include "support/temp_dir.h"

namespace {

using namespace Halvern::Streamer;

constexpr int RATE = 1504000;  // 188000 bytes a second

// Reads the item's file in chunks, at the item's rate.
class PlainFileInput : public Input {
public:
  explicit PlainFileInput(Torvex::XML::Element& element) : Input(element) {}
  ~PlainFileInput() override {
    if (fd >= 0) ::close(fd);
  }
  bool open(const PlaylistItem& item) override {
    fd = ::open(item.path.c_str(), O_RDONLY);
    rate = item.rate;
    return fd >= 0;
  }
  std::uint64_t read(ReadBuffer& buffer, Torvex::Time::Stamp, Torvex::Time::Stamp, std::uint64_t position,
                     RingQueue<RateEntry>& rates, RingQueue<AccessPoint>&) override {
    const uint64_t room = std::min<uint64_t>(65536, buffer.capacity - buffer.fill);
    const ssize_t n = room ? ::pread(fd, buffer.data + buffer.fill, room, offset) : 0;
    if (n <= 0) {
      if (buffer.length) buffer.full = true;
      return 0;
    }
    Torvex::Misc::SegmentBuffer::Segment view;
    view.data = buffer.data + buffer.fill;
    view.length = static_cast<uint64_t>(n);
    buffer.segments.add(view);
    if (buffer.length == 0) buffer.position = offset;
    buffer.length += n;
    buffer.fill = std::min(buffer.capacity, buffer.fill + (n + 511) / 512 * 512);
    offset += n;
    if (buffer.fill == buffer.capacity) buffer.full = true;
    if (offset == static_cast<uint64_t>(n)) rates.push(RateEntry{position, static_cast<uint32_t>(rate), -1.0});
    return n;
  }

private:
  int fd = -1;
  int rate = 0;
  uint64_t offset = 0;
};

// One datagram per packet to every destination.
class LoopbackUDPOutput : public Output {
public:
  explicit LoopbackUDPOutput(Torvex::XML::Element& element) : Output(element) {}
  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations,
                 std::uint32_t) override {
    iovec iov[16];
    const uint32_t count = data.fill_iovec(iov, 16);
    if (count > 16) return false;
    for (const Destination& d : destinations)
      if (count && socket.csendmsg(iov, static_cast<int>(count), 0, d.address) < 0) return false;
    return true;
  }

private:
  Torvex::Net::UDPSocket socket;
};

class FileServices : public TestSupport::FakeServices {
public:
  Input* open_input(const PlaylistItem& item) override {
    Torvex::XML::Element element("plain");
    auto* input = new PlainFileInput(element);
    if (!input->open(item)) {
      delete input;
      return nullptr;
    }
    return input;
  }
};

TEST(StreamPacing, FileReachesALoopbackSocketAtItsRate) {
  TestSupport::TempDir dir;
  const std::string path = dir.write("movie.ts", std::string(RATE / 8 * 5, '\x47'));
  Torvex::Net::UDPSocket receiver(Torvex::Net::EndPoint(Torvex::Net::IPAddress("127.0.0.1"), 0));
  ASSERT_GE(receiver.fd, 0);
  receiver.set_timeout(1);

  FileServices services;
  auto group_element = TestSupport::parse_xml("<group/>");
  Group group(*group_element, services.config(), nullptr);
  PlaylistItem item = TestSupport::fake_item("movie", 5, RATE);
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
  auto stream =
      std::make_unique<Stream>(services, 1, 1, request, playlist, &group, new LoopbackUDPOutput(output_element));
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
  const double rate = (received - before) / elapsed;
  running = false;
  stream->stop();
  receiver.shutdown();
  reader.join();

  EXPECT_NEAR(rate, RATE / 8.0, RATE / 8.0 * 0.05);
  EXPECT_EQ(stream->get_state_name(), "stopped");
}

}  // namespace
