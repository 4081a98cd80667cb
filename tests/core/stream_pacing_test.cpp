// A stream paced by its stream thread on a clock the test moves, into a
// fake output and from a file on disk to a socket on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "core/group.h"
#include "core/input.h"
#include "core/output.h"
#include "core/output_filter.h"
#include "core/stream.h"
#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/udp_socket.h"
#include "support/fake_clock.h"
#include "support/fake_io.h"
#include "support/index2_builder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace Halvern::Streamer;

constexpr int PACING_RATE = 1504000;  // 188000 bytes a second

// Moves `clock` on and checks that the bytes `sent` counts (those that
// reached the far end) catch up, after each step, with what the stream's
// rate allows, and never pass it. The far end is waited for, never timed:
// a busy machine only makes it later.
void expect_paced(TestSupport::FakeClock& clock, Stream& stream, const std::function<uint64_t()>& sent) {
  Torvex::Log::StreamSet log;
  // The most time the stream's pacing can have seen, in whole milliseconds:
  // a unit may fall due just as the clock reaches it, and a sum of steps in
  // seconds can end a byte short of that unit's end.
  uint64_t advanced_ms = 0;
  const auto step = [&](uint64_t ms) {
    clock.advance(static_cast<double>(ms) / 1000);
    advanced_ms += ms;
    stream.service(clock.wall(), log);
  };
  // Until the rate is taken and the pacing period has begun.
  ASSERT_TRUE(TestSupport::wait_until([&] {
    step(10);
    return sent() > 0;
  }));
  step(100);
  const uint64_t packet = 1316;
  ASSERT_TRUE(TestSupport::wait_until([&] { return sent() >= PACING_RATE / 8 / 10 - 2 * packet; }));
  // The stream may still be catching up here, so `base` is at most what
  // was due.
  const uint64_t base = sent();
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    step(100);
    const uint64_t due = base + static_cast<uint64_t>(n) * PACING_RATE / 8 / 10;
    EXPECT_TRUE(TestSupport::wait_until([&] { return sent() + 2 * packet >= due; })) << sent() << " of " << due;
    EXPECT_LE(sent(), advanced_ms * PACING_RATE / 8000);
  }
}

// A playing stream of a 60 s file at PACING_RATE, sent through its output by
// a stream thread whose clock the test moves.
class ClockedStream {
public:
  explicit ClockedStream(std::unique_ptr<TestSupport::FakeOutput> output)
      : group_element(TestSupport::parse_xml(R"(<group><sleep time="1000"/><buffer size="262144"/></group>)")),
        group(*group_element, services.config(), nullptr, clock) {
    StreamRequest request;
    request.asset_id = "movie";
    request.output_id = "fake";
    stream = std::make_unique<Stream>(services, 1, 1, request,
                                      TestSupport::fake_playlist({TestSupport::fake_item("movie", 60, PACING_RATE)}),
                                      &group, std::move(output));
    started = stream->start();
    double speed = 1, start = -1, end = -1;
    stream->play(speed, start, end);
  }

  // Moves the clock on, then makes a service pass.
  void step(double seconds) {
    clock.advance(seconds);
    advanced += seconds;
    stream->service(clock.wall(), log);
  }

  TestSupport::FakeClock clock;
  TestSupport::FakeServices services;
  std::unique_ptr<Torvex::XML::Element> group_element;
  Group group;
  std::unique_ptr<Stream> stream;
  bool started = false;
  double advanced = 0;  // the most time the stream's pacing can have seen
  Torvex::Log::StreamSet log;
};

// The stream thread sends what the clock allows at the stream's rate, no
// more and no less, however often it goes round while the clock stands.
TEST(StreamPacing, StreamThreadSendsWhatItsClockAllows) {
  Torvex::XML::Element output_element("fake");
  auto owned_output = std::make_unique<TestSupport::FakeOutput>(output_element);
  TestSupport::FakeOutput* output = owned_output.get();
  ClockedStream s(std::move(owned_output));
  ASSERT_TRUE(s.started);
  expect_paced(s.clock, *s.stream, [&] { return output->sent_bytes.load(); });
  s.stream->stop();
}

// A filter that records when each unit was due and, after one of them,
// asks the stream to send nothing for a while.
class PausingFilter : public OutputFilter {
public:
  PausingFilter(Torvex::XML::Element& element, std::size_t after_, double pause_)
      : OutputFilter(element), after(after_), pause(pause_) {}
  void filter(Torvex::Misc::SegmentBuffer&, std::vector<Destination>&, SendFlags, double now, double) override {
    dues.push_back(now);
    byte_times.push_back((due_at(now, 1316) - now) / 1316);
  }
  double take_pause() override { return dues.size() == after ? pause : 0.0; }

  // The stream thread's; read once it has stopped.
  std::vector<double> dues;
  std::vector<double> byte_times;
  const std::size_t after;
  const double pause;
};

class PausingOutput : public TestSupport::FakeOutput {
public:
  PausingOutput(Torvex::XML::Element& element, std::size_t after, double seconds) : FakeOutput(element) {
    auto owned = std::make_unique<PausingFilter>(element, after, seconds);
    filter = owned.get();
    filters.push_back(std::move(owned));
  }
  PausingFilter* filter;
};

// The filters learn when each unit was due, one unit's time after the one
// before, however the thread's cycles fall, and how long its bytes take; a
// pause a filter asks for holds the stream back by that long, and it goes
// on at its rate after it, with no burst for the time it paused.
TEST(StreamPacing, FiltersTimeUnitsByWhenTheyWereDueAndMayPauseTheStream) {
  constexpr double PAUSE = 0.25;
  constexpr std::size_t PAUSED_AFTER = 20;
  Torvex::XML::Element output_element("fake");
  auto owned_output = std::make_unique<PausingOutput>(output_element, PAUSED_AFTER, PAUSE);
  PausingOutput* output = owned_output.get();
  ClockedStream s(std::move(owned_output));
  ASSERT_TRUE(s.started);
  ASSERT_TRUE(TestSupport::wait_until([&] {
    s.step(0.01);
    return output->sent_bytes.load() > 0;
  }));
  const double begun = s.advanced;  // the pacing began in the last step
  const uint64_t packet = 1316;
  const auto due = [&](double seconds) { return static_cast<uint64_t>(std::max(0.0, seconds) * PACING_RATE / 8); };
  // Steps of 50 ms, each sending several units in one cycle.
  for (int n = 0; n < 30; ++n) {
    s.step(0.05);
    const double paused = output->sent_bytes.load() >= PAUSED_AFTER * packet ? PAUSE : 0.0;
    // The stream goes on after the pause...
    const uint64_t least = due(s.advanced - begun - paused);
    EXPECT_TRUE(TestSupport::wait_until([&] { return output->sent_bytes.load() + 2 * packet >= least; })) << n;
    // ...never sending what was due in it.
    EXPECT_LE(output->sent_bytes.load(), std::max(PAUSED_AFTER * packet, due(s.advanced - paused)) + packet) << n;
  }
  s.stream->stop();

  const std::vector<double>& dues = output->filter->dues;
  ASSERT_GT(dues.size(), PAUSED_AFTER + 10);
  const double unit = packet * 8.0 / PACING_RATE;
  for (std::size_t i = 1; i < dues.size(); ++i)
    EXPECT_NEAR(dues[i] - dues[i - 1], unit + (i == PAUSED_AFTER ? PAUSE : 0.0), 1e-6) << i;
  for (double byte_time : output->filter->byte_times) EXPECT_NEAR(byte_time, 8.0 / PACING_RATE, 1e-12);
}

// Records when each 188-byte packet of the units it sees is due, by its
// place in the stream.
class DueRecorder : public OutputFilter {
public:
  explicit DueRecorder(Torvex::XML::Element& element) : OutputFilter(element) {}
  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags, double now, double) override {
    uint64_t length = 0;
    for (uint32_t i = 0; i < data.get_count(); ++i) length += data[i].length;
    for (uint64_t at = 0; at < length; at += 188) dues.push_back({offset + at, due_at(now, at)});
    offset += length;
  }

  struct Due {
    uint64_t offset;
    double seconds;
  };
  std::vector<Due> dues;  // the stream thread's; read once it has stopped
  uint64_t offset = 0;
};

class RecordingOutput : public TestSupport::FakeOutput {
public:
  explicit RecordingOutput(Torvex::XML::Element& element) : FakeOutput(element) {
    auto owned = std::make_unique<DueRecorder>(element);
    recorder = owned.get();
    filters.push_back(std::move(owned));
  }
  DueRecorder* recorder;
};

// An indexed file whose rate changes every 100 ms, at places that no unit
// boundary meets, stretches as short as a packet among them, and no timing
// point at its start (as an index of the PCRs has none). Each packet is due,
// and sent, by the rate of the stretch it lies in: from the first stretch
// on, and within a unit that crosses a change.
TEST(StreamPacing, EveryPacketIsDueByTheStretchItLiesIn) {
  Torvex::Init::Sequence::run();
  TestSupport::TempDir dir;
  constexpr double STRETCH = 0.1;
  const int packets[] = {15, 3, 31, 1, 2, 49, 5, 40, 1, 23, 9, 60, 4, 30};
  std::vector<uint64_t> ends;  // of each stretch, in bytes
  std::vector<Halvern::Index2::Block> blocks;
  for (int n : packets) {
    ends.push_back((ends.empty() ? 0 : ends.back()) + n * 188ull);
    blocks.push_back(Halvern::Index2::Testing::make_block(
        0, ends.back(), STRETCH * static_cast<double>(ends.size()), Halvern::Index2::Block::FLAG_NEW_NPT));
  }
  // When the byte at `offset` is due after the first.
  const auto scheduled = [&](uint64_t offset) {
    uint64_t begin = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      if (offset < ends[k]) return STRETCH * (static_cast<double>(k) + static_cast<double>(offset - begin) /
                                                                            static_cast<double>(ends[k] - begin));
      begin = ends[k];
    }
    return STRETCH * static_cast<double>(ends.size());
  };
  std::string file(ends.back(), '\xFF');
  for (uint64_t at = 0; at < file.size(); at += 188) file[at] = '\x47';
  PlaylistItem item = TestSupport::fake_item("movie", STRETCH * static_cast<double>(ends.size()), 300000);
  item.path = dir.write("movie.ts", file);
  item.index_path = dir.write("movie.ts.hvi2", Halvern::Index2::Testing::build_index(256, blocks));

  TestSupport::FakeClock clock;
  TestSupport::FileServices services;
  auto group_element = TestSupport::parse_xml(R"(<group><sleep time="1000"/></group>)");
  Group group(*group_element, services.config(), nullptr, clock);
  Playlist playlist;
  playlist.items = {item};
  StreamRequest request;
  request.asset_id = "movie";
  request.output_id = "fake";
  Torvex::XML::Element output_element("fake");
  auto owned_output = std::make_unique<RecordingOutput>(output_element);
  RecordingOutput* output = owned_output.get();
  auto stream = std::make_unique<Stream>(services, 1, 1, request, playlist, &group, std::move(owned_output));
  ASSERT_TRUE(stream->start());
  double speed = 1, start = -1, end = -1;
  stream->play(speed, start, end);

  Torvex::Log::StreamSet log;
  double advanced = 0;
  const auto step = [&] {
    clock.advance(0.01);
    advanced += 0.01;
    stream->service(clock.wall(), log);
  };
  ASSERT_TRUE(TestSupport::wait_until([&] {
    step();
    return output->sent_bytes.load() > 0;
  }));
  const double begun = advanced - 0.01;  // at the latest
  const uint64_t unit = 1316;
  while (output->sent_bytes.load() + unit < file.size() && advanced < begun + 5) {
    step();
    // What was due two steps ago has gone, a unit short at most.
    uint64_t due = 0;
    while (due < file.size() && scheduled(due) < advanced - begun - 0.02) due += 188;
    ASSERT_TRUE(TestSupport::wait_until([&] { return output->sent_bytes.load() + unit >= due; }))
        << output->sent_bytes.load() << " of " << due << " at " << advanced;
  }
  stream->stop();

  const std::vector<DueRecorder::Due>& dues = output->recorder->dues;
  ASSERT_GE(dues.size(), file.size() / 188 - unit / 188);
  for (const DueRecorder::Due& d : dues)
    EXPECT_NEAR(d.seconds - dues.front().seconds, scheduled(d.offset), 1e-6) << "packet at " << d.offset;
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
  TestSupport::FileServices services;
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
