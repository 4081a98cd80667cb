#include "core/stream_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "core/group.h"
#include "core/stream_notification.h"
#include "core/stream_result.h"
#include "foundation/init/new_factory.h"
#include "foundation/mt/cancel_guard.h"
#include "foundation/mt/condition.h"
#include "support/fake_clock.h"
#include "support/fake_io.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace Halvern::Streamer;
using TestSupport::fake_item;
using TestSupport::fake_playlist;
using TestSupport::FakeHost;
using TestSupport::FakeOutput;

constexpr int RATE = 1504000;

// Groups: the first (no id) never sends by itself, "live" sends like a real
// server. Outputs: "fake" in the first group, "live" in "live", "lost" in a
// group nobody configured, "huge" in a group whose buffers no machine has
// memory for, "broken" without a factory.
const char* const CONFIG = R"(<sorvend>
  <streams><keepalive timeout="60"/></streams>
  <groups>
    <group><burst length="0"/><buffer size="65536"/></group>
    <group id="live"><buffer size="65536"/></group>
    <group id="huge"><buffer size="1099511627776"/></group>
  </groups>
  <inputs><fake-input id="file"/></inputs>
  <outputs>
    <fake/>
    <fake id="live"><group id="live"/></fake>
    <fake id="lost"><group id="nowhere"/></fake>
    <fake id="huge"><group id="huge"/></fake>
    <stuck><group id="live"/></stuck>
    <broken/>
  </outputs>
</sorvend>)";

// An output whose sends block, as on a slow connection, until `open`, or
// until the thread is cancelled: only between sleeps, as the thread
// sanitizer loses track of a thread cancelled inside one.
class StuckOutput : public FakeOutput {
public:
  using FakeOutput::FakeOutput;
  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) override {
    entered = true;
    while (!open) {
      {
        Torvex::MT::CancelGuard between;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      pthread_testcancel();
    }
    return FakeOutput::send_data(data, destinations, flags);
  }
  static std::atomic<bool> entered;
  static std::atomic<bool> open;
};
std::atomic<bool> StuckOutput::entered{false};
std::atomic<bool> StuckOutput::open{false};

Torvex::Init::NewFactory<Input, TestSupport::FakeInput, Torvex::XML::Element&> input_factory;
Torvex::Init::NewFactory<Output, FakeOutput, Torvex::XML::Element&> output_factory;
Torvex::Init::NewFactory<Output, StuckOutput, Torvex::XML::Element&> stuck_output_factory;

class StreamManagerTest : public ::testing::Test {
public:
  StreamManagerTest() : host(CONFIG) {
    StreamManager::input_registry.add("fake-input", &input_factory);
    StreamManager::output_registry.add("fake", &output_factory);
    StreamManager::output_registry.add("stuck", &stuck_output_factory);
    TestSupport::FakeMedia::current = &media;
    AssetInfo one;
    one.variants = {fake_playlist({fake_item("a", 10, RATE)}), fake_playlist({fake_item("b", 10, RATE)})};
    host.assets["movie"] = one;
    AssetInfo brief;
    brief.variants = {fake_playlist({fake_item("c", 0.05, RATE)})};
    host.assets["brief"] = brief;
    // Streams are paced, serviced and timed out by a clock the tests move.
    host.time = &clock;
    manager = std::make_unique<StreamManager>(host);
    manager->configure_groups();
  }

  ~StreamManagerTest() override {
    // As the server's clean-up does: the reaper ends before the manager (a
    // derived one here) is taken apart under it.
    manager->shutdown();
    manager.reset();
    TestSupport::FakeMedia::current = nullptr;
  }

  StreamRequest request(const std::string& asset = "movie", const std::string& output = "fake") {
    StreamRequest r;
    r.asset_id = asset;
    r.output_id = output;
    return r;
  }

  uint64_t start(StreamRequest r) {
    StreamResult result;
    EXPECT_TRUE(manager->start_stream(r, result)) << refusal_reason(result.refusal);
    return result.stream_id;
  }

  int logged(const std::string& text) { return TestSupport::count_logged(log, text); }

  // A main-loop pass after 10 ms of the test's time.
  void pass() {
    clock.advance(0.01);
    manager->service();
  }

  bool notified(StreamNotification::Type type, uint64_t id) {
    for (const auto& [t, i] : host.events())
      if (t == type && i == id) return true;
    return false;
  }

  TestSupport::LogCapture log;
  TestSupport::FakeMedia media;
  TestSupport::FakeClock clock;
  FakeHost host;
  std::unique_ptr<StreamManager> manager;
};

// ---- starting ----

struct StartFailure {
  const char* name;
  std::function<void(StreamManagerTest&, StreamRequest&)> setup;
  StreamRefusal refusal;
  const char* line;
  bool released;  // the admission of stream 1 was given back here
};

class StartFailures : public StreamManagerTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, LeaveNoEntryThreadOutputOrClaimBehind) {
  const StartFailure& c = GetParam();
  StreamRequest r = request();
  c.setup(*this, r);
  StreamResult result;
  result.source = Torvex::Net::EndPoint();
  EXPECT_FALSE(manager->start_stream(r, result));
  EXPECT_EQ(result.refusal, c.refusal);
  EXPECT_EQ(result.stream_id, 0u);
  EXPECT_EQ(result.source, Torvex::Net::EndPoint());
  if (*c.line) {
    EXPECT_EQ(logged(c.line), 1) << c.line;
  }
  EXPECT_EQ(host.released_indexes(), c.released ? std::vector<int>{1} : std::vector<int>{});
  EXPECT_EQ(manager->get_stream_count(), 0u);
  EXPECT_EQ(FakeOutput::live.load(), 0);
  for (Group* g : manager->get_groups()) EXPECT_EQ(g->get_stream_count(), 0);
  EXPECT_TRUE(host.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    StreamManager, StartFailures,
    ::testing::Values(
        StartFailure{"UnknownAsset", [](auto&, auto& r) { r.asset_id = "nothing"; }, StreamRefusal::NOT_FOUND, "",
                     false},
        StartFailure{"VariantOutOfRange", [](auto&, auto& r) { r.variant = 2; }, StreamRefusal::NOT_FOUND,
                     "No variant playlist 2 available - only 2 returned", false},
        StartFailure{"AdmissionForbidden", [](auto& test, auto&) { test.host.admission = AdmissionResult::FORBIDDEN; },
                     StreamRefusal::FORBIDDEN, "Stream 1 blocked by admission control", false},
        StartFailure{"AdmissionTooManyStreams",
                     [](auto& test, auto&) { test.host.admission = AdmissionResult::TOO_MANY_STREAMS; },
                     StreamRefusal::TOO_MANY_STREAMS, "", false},
        StartFailure{"AdmissionNoBandwidth",
                     [](auto& test, auto&) { test.host.admission = AdmissionResult::NOT_ENOUGH_BANDWIDTH; },
                     StreamRefusal::NOT_ENOUGH_BANDWIDTH, "", false},
        StartFailure{"UnknownOutput", [](auto&, auto& r) { r.output_id = "none"; }, StreamRefusal::INTERNAL_ERROR,
                     "No valid output found for stream 1: no output 'none' configured", true},
        StartFailure{"OutputWithoutFactory", [](auto&, auto& r) { r.output_id = "broken"; },
                     StreamRefusal::INTERNAL_ERROR, "No valid output found for stream 1: output 'broken' can't be used",
                     true},
        StartFailure{"GroupNotConfigured", [](auto&, auto& r) { r.output_id = "lost"; }, StreamRefusal::INTERNAL_ERROR,
                     "No group of ID nowhere available", true},
        StartFailure{"NoMemoryForTheBuffers", [](auto&, auto& r) { r.output_id = "huge"; },
                     StreamRefusal::INTERNAL_ERROR, "Stream 1 has no memory for its buffers", true},
        // The file (which does not exist on this machine) is gone: the asset is
        // as unknown as an unlisted one.
        StartFailure{"InputWillNotOpen", [](auto& test, auto&) { test.media.missing.insert("/media/a.ts"); },
                     StreamRefusal::NOT_FOUND, "can't open input for asset a", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct WindowCase {
  const char* name;
  uint32_t flags;
  double asset_start, asset_end;
  bool live;
  double start, end;            // asked
  double want_start, want_end;  // as the stream keeps them
};

class NptWindow : public StreamManagerTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(NptWindow, AdjustsTheRequestToTheAsset) {
  const WindowCase& c = GetParam();
  AssetInfo info;
  info.variants = {fake_playlist({fake_item("w", 4000, RATE)}, false, c.live)};
  info.start_npt = c.asset_start;
  info.end_npt = c.asset_end;
  host.assets["window"] = info;
  StreamRequest r = request("window");
  r.flags = c.flags;
  r.start_npt = c.start;
  r.end_npt = c.end;
  StreamResult result;
  ASSERT_TRUE(manager->start_stream(r, result));
  const uint64_t id = result.stream_id;
  StreamRequest kept;
  ASSERT_TRUE(manager->get_stream_request(id, kept));
  EXPECT_DOUBLE_EQ(kept.start_npt, c.want_start);
  EXPECT_DOUBLE_EQ(kept.end_npt, c.want_end);
  EXPECT_DOUBLE_EQ(r.start_npt, c.want_start);  // adjusted in place too
  EXPECT_DOUBLE_EQ(r.end_npt, c.want_end);
}

INSTANTIATE_TEST_SUITE_P(StreamManager, NptWindow,
                         ::testing::Values(WindowCase{"StartOffsetByAsset", 0, 100, 0, false, 5, -1, 105, -1},
                                           WindowCase{"AssetEndBoundsOpenEnd", 0, 0, 3600, false, 0, -1, 0, 3600},
                                           WindowCase{"AssetEndBoundsLateEnd", 0, 0, 3600, false, 0, 4000, 0, 3600},
                                           WindowCase{"EarlierEndStays", 0, 0, 3600, false, 0, 10, 0, 10},
                                           WindowCase{"LiveIgnoresAssetEnd", 0, 0, 3600, true, 0, -1, 0, -1},
                                           WindowCase{"CutAtAssetStartKeepsNpts", 3, 100, 3600, false, 5, -1, 5, -1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StreamManagerTest, GeneratedIdsCarryTheIndexInTheirLowBits) {
  const uint64_t first = start(request());
  const uint64_t second = start(request());
  EXPECT_EQ(first & 0xffff, 1u);
  EXPECT_EQ(second & 0xffff, 2u);
  EXPECT_NE(first >> 16, second >> 16);
  EXPECT_TRUE(notified(StreamNotification::STARTED, first));
  EXPECT_EQ(logged("Assigning stream #2 to group "), 1);
}

TEST_F(StreamManagerTest, DuplicateRequestedIdFailsAndReleasesTheNewIndex) {
  StreamRequest r = request();
  r.stream_id = 0x1234;
  start(r);
  StreamResult result;
  EXPECT_FALSE(manager->start_stream(r, result));
  EXPECT_EQ(result.refusal, StreamRefusal::INTERNAL_ERROR);
  EXPECT_EQ(logged("Duplicate stream ID 1234 - failing stream"), 1);
  EXPECT_EQ(host.released_indexes(), std::vector<int>{2});
  EXPECT_EQ(manager->get_stream_count(), 1u);
}

// ---- stopping, reaping, notifications ----

TEST_F(StreamManagerTest, StopQueuesForTheReaperWhichReleasesAndNotifiesOnce) {
  const uint64_t id = start(request());
  EXPECT_TRUE(manager->stop_stream(id));
  EXPECT_FALSE(manager->stop_stream(id));
  EXPECT_EQ(logged("Stream stop requested for unknown stream ID"), 1);
  // The reaper releases and notifies, then deletes the stream: its output,
  // and after that its input, which a busy machine may let it reach later.
  const std::size_t input = media.opened.size() - 1;
  ASSERT_TRUE(TestSupport::wait_until([&] { return FakeOutput::live.load() == 0 && media.closed(input); }));
  EXPECT_EQ(host.released_indexes(), std::vector<int>{1});
  EXPECT_TRUE(notified(StreamNotification::STOPPED, id));
  EXPECT_EQ(host.events().size(), 2u);
}

TEST_F(StreamManagerTest, EndedStreamIsNotReportedStoppedAgain) {
  const uint64_t id = start(request("brief", "live"));
  double speed = 1, from = -1, to = -1;
  ASSERT_TRUE(manager->play_stream(id, speed, from, to));
  ASSERT_TRUE(TestSupport::wait_until([&] {
    pass();
    return notified(StreamNotification::ENDED, id);
  }));
  EXPECT_EQ(manager->get_stream_count(), 1u);  // stays until stopped
  manager->stop_stream(id);
  ASSERT_TRUE(TestSupport::wait_until([&] { return FakeOutput::live.load() == 0; }));
  EXPECT_FALSE(notified(StreamNotification::STOPPED, id));
  EXPECT_EQ(host.events().size(), 2u);
}

TEST_F(StreamManagerTest, ControllersSteerAStreamWhileItIsServicedAndSent) {
  media.alignable = true;
  media.access_every = 18800;
  media.chunk = 16384;
  const uint64_t id = start(request("movie", "live"));
  std::atomic<bool> running{true};
  const auto controller = [&](int seed) {
    const double speeds[] = {1, 2, -2, 0, 1, 4};
    Destination d;
    d.address = Torvex::Net::EndPoint(Torvex::Net::IPAddress("10.0.0.1"), 5000 + seed);
    for (int i = seed; running; ++i) {
      double speed = speeds[i % 6], from = (i % 4 == 0) ? i % 9 : -1, to = -1;
      manager->play_stream(id, speed, from, to);
      if (i % 3 == 0) manager->add_destination(id, d);
      if (i % 3 == 1) manager->remove_destination(id, d);
      manager->get_stream_position(id);
      Torvex::XML::Element status("status");
      manager->get_stream_status(id, status);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  };
  std::thread first(controller, 0), second(controller, 1);
  // The steering threads run meanwhile: the passes give them real time.
  for (int i = 0; i < 200; ++i) {
    pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  running = false;
  first.join();
  second.join();
  manager->stop_stream(id);
  ASSERT_TRUE(TestSupport::wait_until([&] { return FakeOutput::live.load() == 0; }));
  int endings = 0;
  for (const auto& [type, stream] : host.events())
    if (type != StreamNotification::STARTED) ++endings;
  EXPECT_EQ(endings, 1);
}

// Reading input can take a while: a start waits for the stream being
// serviced, not for the rest of the pass (here: a second stream whose read
// stays blocked until the start is done).
TEST_F(StreamManagerTest, StartWaitsForOneStreamsServiceNotTheWholePass) {
  // Half a buffer a read: the reads of a start leave a buffer for the pass.
  media.chunk = 32768;
  for (int i = 0; i < 2; ++i) {
    const uint64_t id = start(request());
    double speed = 1, from = -1, to = -1;
    ASSERT_TRUE(manager->play_stream(id, speed, from, to));
  }
  Torvex::MT::Condition gates[2];
  std::atomic<int> reads{0};
  std::atomic<std::thread::id> pass_thread{};
  media.on_read = [&] {
    // A start reads into its stream's buffers on its own thread, before it
    // waits for the table.
    if (std::this_thread::get_id() != pass_thread.load()) return;
    const int n = reads++;
    if (n < 2) gates[n].wait();
  };
  std::thread pass([&] {
    pass_thread = std::this_thread::get_id();
    manager->service();
  });
  ASSERT_TRUE(TestSupport::wait_until([&] { return reads.load() == 1; }));
  std::atomic<bool> started{false};
  std::thread starter([&] {
    start(request());
    started = true;
  });
  // Held back while the table is read for the first stream. Only once the
  // start waits for the table may that read end: a start that came later
  // would let the pass go on to the second stream first.
  ASSERT_TRUE(TestSupport::wait_until([&] { return manager->writer_waiting(); }));
  EXPECT_FALSE(started.load());
  gates[0].signal();
  ASSERT_TRUE(TestSupport::wait_until([&] { return reads.load() >= 2; }));
  EXPECT_TRUE(TestSupport::wait_until([&] { return started.load(); }, 5));
  gates[1].signal();
  pass.join();
  starter.join();
  media.on_read = nullptr;
}

// A pass reads at most its budget (a read is never cut short) and the next
// one begins with the streams it left out, so that none waits behind others
// that keep wanting more; a stream short of data reads all the same.
TEST_F(StreamManagerTest, APassReadsItsBudgetAndTheNextBeginsWithTheStreamsLeftOut) {
  const auto start_playing = [&] {
    const uint64_t id = start(request());
    double speed = 1, from = -1, to = -1;
    ASSERT_TRUE(manager->play_stream(id, speed, from, to));
  };
  // A start reads once into each of the two buffers. Half a buffer a read:
  // every stream keeps wanting more.
  media.chunk = 32768;
  for (int i = 0; i < 3; ++i) start_playing();
  // The last one starts with a quarter of a buffer in each: short of data.
  media.chunk = 8192;
  start_playing();
  media.chunk = 32768;
  // Beyond the two of each start.
  const auto reads = [&] {
    std::vector<int> r;
    for (const auto& opened : media.opened) r.push_back(opened.reads - 2);
    return r;
  };
  manager->set_read_budget(0);
  pass();
  EXPECT_EQ(reads(), (std::vector<int>{0, 0, 0, 1}));
  manager->set_read_budget(1);
  pass();
  const std::vector<int> first = reads();
  EXPECT_EQ(first[0] + first[1] + first[2] + first[3], 2);
  for (int k = 0; k < 3; ++k) pass();
  EXPECT_EQ(reads(), (std::vector<int>{1, 1, 1, 2}));
  manager->set_read_budget(StreamManager::DEFAULT_READ_BUDGET);
  pass();
  EXPECT_EQ(reads(), (std::vector<int>{2, 2, 2, 3}));
}

// A pass serves the streams that asked for one (here: told to play), not
// every stream of the table; once a second it serves them all, so that a
// request lost on the way costs a second at most.
TEST_F(StreamManagerTest, APassServesTheStreamsThatAskAndAllOnceASecond) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(start(request()));
  pass();  // the first pass serves all
  const auto served = [&] {
    const std::uint64_t before = manager->get_served_count();
    pass();
    return manager->get_served_count() - before;
  };
  EXPECT_EQ(served(), 0u);
  double speed = 1, from = -1, to = -1;
  ASSERT_TRUE(manager->play_stream(ids[1], speed, from, to));
  EXPECT_EQ(served(), 1u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(served(), 0u) << k;
  clock.advance(1);
  EXPECT_EQ(served(), 3u);
  EXPECT_EQ(served(), 0u);
}

// The main thread's passes are timed on the manager's clock; a read of the
// fake input here takes 4 ms of it. Each report starts afresh.
TEST_F(StreamManagerTest, OnceASecondTheLongestPassIsLogged) {
  const uint64_t id = start(request("brief"));
  pass();
  media.on_read = [this] { clock.advance(0.004); };
  double speed = 1, from = -1, to = -1;
  ASSERT_TRUE(manager->play_stream(id, speed, from, to));
  pass();
  media.on_read = nullptr;
  EXPECT_EQ(logged("Service passes since the last report"), 0);
  clock.advance(1);
  pass();  // the report, then a pass over every stream
  EXPECT_EQ(logged("Service passes since the last report: 2, the longest 4 ms"), 1);
  clock.advance(1);
  pass();
  EXPECT_EQ(logged("Service passes since the last report: 1, the longest 0 ms"), 1);
}

TEST_F(StreamManagerTest, UnknownIdsAnswerFalseOrMinusOne) {
  double speed = 1, from = -1, to = -1;
  EXPECT_FALSE(manager->play_stream(42, speed, from, to));
  EXPECT_FALSE(manager->keep_alive(42));
  EXPECT_EQ(manager->get_stream_duration(42), -1);
  EXPECT_EQ(manager->get_stream_position(42), -1);
  StreamRequest r;
  EXPECT_FALSE(manager->get_stream_request(42, r));
  EXPECT_FALSE(manager->set_destinations(42, {}));
  Torvex::XML::Element parent("status");
  EXPECT_FALSE(manager->get_stream_status(42, parent));
  EXPECT_TRUE(parent.children.empty());
  manager->unlock_stream(42);  // nothing to release
}

TEST_F(StreamManagerTest, SacrificeStopsOnlyTheLowestIdAtTheAddress) {
  Destination d;
  d.address = Torvex::Net::EndPoint(Torvex::Net::IPAddress("10.0.0.9"), 5000);
  StreamRequest r = request();
  r.destinations = {d};
  r.stream_id = 9;
  start(r);
  r.stream_id = 5;
  start(r);
  EXPECT_TRUE(manager->sacrifice_stream_for(Torvex::Net::IPAddress("10.0.0.9")));
  EXPECT_EQ(manager->get_stream_duration(5), -1);
  EXPECT_NE(manager->get_stream_duration(9), -1);
  EXPECT_FALSE(manager->sacrifice_stream_for(Torvex::Net::IPAddress("10.0.0.10")));
  EXPECT_EQ(logged("No streams found to sacrifice for IP 10.0.0.10"), 1);
}

TEST_F(StreamManagerTest, UnlockReleasesAStreamStoppedWhileLockedAndOnlyThenIsItDeleted) {
  const uint64_t id = start(request());
  manager->lock_stream(id);
  manager->stop_stream(id);
  ASSERT_TRUE(TestSupport::wait_until([&] { return !host.released_indexes().empty(); }));
  EXPECT_EQ(FakeOutput::live.load(), 1);  // the reaper waits for the lock
  manager->unlock_stream(id);
  EXPECT_TRUE(TestSupport::wait_until([&] { return FakeOutput::live.load() == 0; }));
}

// A controller may hold a stream's output for as long as its client takes
// a reply: that stream's claim goes back at once, and it is deleted once
// the controller lets go, while the streams stopped meanwhile are reaped
// without waiting for it.
TEST_F(StreamManagerTest, AStreamAControllerStillWritesForHoldsUpNoOtherReaping) {
  const uint64_t first = start(request());
  manager->lock_stream(first);
  manager->stop_stream(first);
  ASSERT_TRUE(TestSupport::wait_until([&] { return host.released_indexes().size() == 1; }));
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(start(request()));
  for (uint64_t id : ids) manager->stop_stream(id);
  ASSERT_TRUE(TestSupport::wait_until([&] { return host.released_indexes().size() == 4; }));
  EXPECT_TRUE(TestSupport::wait_until([&] { return FakeOutput::live.load() == 1; }));
  for (uint64_t id : ids) EXPECT_TRUE(notified(StreamNotification::STOPPED, id));
  manager->unlock_stream(first);
  EXPECT_TRUE(TestSupport::wait_until([&] { return FakeOutput::live.load() == 0; }));
}

// ---- time-outs, shut-down, status ----

struct TimeoutCase {
  const char* name;
  const char* element;  // the streams element, "" for none
  int seconds;
};

class KeepAliveTimeout : public StreamManagerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(KeepAliveTimeout, IsReadAsADuration) {
  const TimeoutCase& c = GetParam();
  host.configuration = TestSupport::parse_config(std::string("<sorvend>") + c.element + "</sorvend>");
  manager->configure_timeouts();
  EXPECT_EQ(manager->get_timeout(), c.seconds);
  EXPECT_EQ(logged("Stream timeout is " + std::to_string(c.seconds) + "s"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    StreamManager, KeepAliveTimeout,
    ::testing::Values(TimeoutCase{"Absent", "", 60},
                      TimeoutCase{"Never", R"(<streams><keepalive timeout="0"/></streams>)", 0},
                      TimeoutCase{"WithUnit", R"(<streams><keepalive timeout="90 s"/></streams>)", 90},
                      TimeoutCase{"MinutesAndSeconds", R"(<streams><keepalive timeout="1:30"/></streams>)", 90}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StreamManagerTest, StreamsNotKeptAliveTimeOutAtExactlyTheTimeout) {
  manager->configure_timeouts();
  const uint64_t id = start(request());
  clock.advance(59);
  manager->service();
  ASSERT_TRUE(manager->keep_alive(id));
  clock.advance(59);
  manager->service();
  EXPECT_EQ(manager->get_stream_count(), 1u);
  clock.advance(1);
  manager->service();
  EXPECT_EQ(manager->get_stream_count(), 0u);
  EXPECT_EQ(logged(" timed out"), 1);
  ASSERT_TRUE(TestSupport::wait_until([&] { return notified(StreamNotification::STOPPED, id); }));
  EXPECT_TRUE(TestSupport::wait_until([&] { return host.released_indexes() == std::vector<int>{1}; }));
}

TEST_F(StreamManagerTest, ShutdownStopsTheTableAndLetsTheReaperFinishItsQueue) {
  const uint64_t kept = start(request());
  const uint64_t queued = start(request());
  manager->stop_stream(queued);
  manager->shutdown();
  EXPECT_EQ(manager->get_stream_count(), 0u);
  EXPECT_EQ(FakeOutput::live.load(), 0);
  EXPECT_TRUE(notified(StreamNotification::STOPPED, kept));
  EXPECT_TRUE(notified(StreamNotification::STOPPED, queued));
  // Only streams that went through the reaper give their admission back.
  EXPECT_EQ(host.released_indexes(), std::vector<int>{2});
  manager->shutdown();  // again, from the destructor: nothing left to do
}

// At shut-down a controller told that a stream stopped can still learn what
// the stream was (the bus notification names its asset and destinations);
// and once the table is closed no front end can start another.
TEST_F(StreamManagerTest, ShutdownTellsWhatEachStreamWasAndThenRefusesStarts) {
  std::map<uint64_t, std::string> stopped;  // id: the asset the notification could still learn
  host.on_notify = [&](const StreamNotification& notification) {
    if (notification.type != StreamNotification::STOPPED) return;
    StreamRequest request;
    stopped[notification.stream_id] =
        manager->get_stream_request(notification.stream_id, request) ? request.asset_id : "";
  };
  const uint64_t first = start(request());
  const uint64_t second = start(request("brief"));
  manager->shutdown();
  EXPECT_EQ(stopped, (std::map<uint64_t, std::string>{{first, "movie"}, {second, "brief"}}));

  StreamRequest late = request();
  StreamResult result;
  EXPECT_FALSE(manager->start_stream(late, result));
  EXPECT_EQ(result.refusal, StreamRefusal::TOO_MANY_STREAMS);
  EXPECT_EQ(result.stream_id, 0u);
  EXPECT_EQ(manager->get_stream_count(), 0u);
  EXPECT_EQ(FakeOutput::live.load(), 0);
  EXPECT_EQ(logged("Stream 3 refused: the server is shutting down"), 1);
  // Its claim is given back; the two stopped at shut-down keep theirs for
  // the server's own end.
  EXPECT_EQ(host.released_indexes(), std::vector<int>{3});
  host.on_notify = nullptr;
}

using StreamManagerDeathTest = StreamManagerTest;

// The service pass is the main thread's, the first to run one: a pass on
// another thread aborts in a debug build.
TEST_F(StreamManagerDeathTest, AServicePassOffTheMainThreadAborts) {
  if (!Torvex::MT::OwnerThread::CHECKED) GTEST_SKIP() << "a release build checks nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pass();
        std::thread([this] { manager->service(); }).join();
      },
      "StreamManager::service called off its owner thread");
}

// A stream whose thread is stuck in a send: the table's stream is started
// playing and its thread is inside the output's send when this returns.
class StuckStreamTest : public StreamManagerTest {
public:
  StuckStreamTest() {
    StuckOutput::entered = false;
    StuckOutput::open = false;
    id = start(request("movie", "stuck"));
    double speed = 1, from = -1, to = -1;
    manager->play_stream(id, speed, from, to);
    EXPECT_TRUE(TestSupport::wait_until([&] {
      pass();
      return StuckOutput::entered.load();
    }));
  }
  ~StuckStreamTest() override { StuckOutput::open = true; }

  int stops() {
    int n = 0;
    for (const auto& [type, stream] : host.events())
      if (type == StreamNotification::STOPPED && stream == id) ++n;
    return n;
  }

  uint64_t id = 0;
};

// Shut-down neither waits for ever on the stuck thread nor deletes the
// stream under it; a later shut-down deletes it once the thread lets go.
TEST_F(StuckStreamTest, ShutdownGivesUpOnTheStuckThreadWithoutDeletingTheStream) {
  std::atomic<bool> done{false};
  std::thread closer([&] {
    manager->shutdown();
    done = true;
  });
  const bool returned = TestSupport::wait_until([&] { return done.load(); }, 8);
  StuckOutput::open = true;
  closer.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(manager->get_stream_count(), 0u);
  EXPECT_EQ(stops(), 1);
  EXPECT_EQ(FakeOutput::live.load(), 1);
  EXPECT_EQ(logged("left undeleted on its stuck stream thread"), 1);
  // The thread lets go once it is back in its loop, which a loaded machine
  // may put off past a shut-down's patience: that one leaves it again.
  EXPECT_TRUE(TestSupport::wait_until(
      [&] {
        manager->shutdown();
        return FakeOutput::live.load() == 0;
      },
      30));
  EXPECT_EQ(stops(), 1);
  EXPECT_TRUE(host.released_indexes().empty());
}

// The reaper deletes the stream and gives its admission back only after
// the stuck thread has let it go, and reports it stopped once.
TEST_F(StuckStreamTest, ReaperWaitsForTheStuckThreadBeforeDeleting) {
  ASSERT_TRUE(manager->stop_stream(id));
  ASSERT_TRUE(TestSupport::wait_until([&] { return logged("still held by its stream thread") >= 1; }, 5));
  EXPECT_EQ(FakeOutput::live.load(), 1);
  EXPECT_TRUE(host.released_indexes().empty());
  StuckOutput::open = true;
  // The reaper tries again after a pause on the manager's clock.
  ASSERT_TRUE(TestSupport::wait_until([&] {
    clock.advance(0.01);
    return FakeOutput::live.load() == 0;
  }));
  EXPECT_EQ(host.released_indexes(), std::vector<int>{1});
  EXPECT_EQ(stops(), 1);
}

// A reaper still inside a removal when shut-down's wait runs out is
// cancelled: the stream it held is left to shut-down, undeleted while its
// thread still sends it, and deleted, its claim given back once, when the
// thread lets go.
TEST_F(StuckStreamTest, AReaperCancelledInsideARemovalFreesNothingItHeld) {
  ASSERT_TRUE(manager->stop_stream(id));
  ASSERT_TRUE(TestSupport::wait_until([&] { return logged("still held by its stream thread") >= 1; }, 5));
  // Its end makes the reaper try the held stream once more, a wait of a
  // second for the stuck thread; shut-down gives it far less.
  manager->set_reaper_wait(0.05);
  manager->shutdown();
  EXPECT_EQ(logged("Reaper did not finish its queue - cancelled it"), 1);
  EXPECT_EQ(FakeOutput::live.load(), 1);
  EXPECT_EQ(logged("left undeleted on its stuck stream thread"), 1);
  EXPECT_TRUE(host.released_indexes().empty());
  StuckOutput::open = true;
  EXPECT_TRUE(TestSupport::wait_until(
      [&] {
        manager->shutdown();
        return FakeOutput::live.load() == 0;
      },
      30));
  EXPECT_EQ(host.released_indexes(), std::vector<int>{1});
  EXPECT_EQ(stops(), 1);
}

// A stream whose thread never comes back is deleted, and its claim given
// back, once the groups' threads are gone: not before, and not never.
TEST_F(StuckStreamTest, AStreamStrandedAtShutDownGoesWithTheGroupsThreads) {
  ASSERT_TRUE(manager->stop_stream(id));
  ASSERT_TRUE(TestSupport::wait_until([&] { return logged("still held by its stream thread") >= 1; }, 5));
  manager->shutdown();
  EXPECT_EQ(FakeOutput::live.load(), 1);
  EXPECT_TRUE(host.released_indexes().empty());
  manager->stop_groups();  // cancels the stuck thread
  EXPECT_EQ(FakeOutput::live.load(), 0);
  EXPECT_EQ(host.released_indexes(), std::vector<int>{1});
  EXPECT_EQ(stops(), 1);
}

// A controller that holds one stream's output lock and asks for another
// stream (as the RTSP front end does for a connection's sessions) must not
// be shut out by a shut-down that waits for the first lock to delete it.
TEST_F(StreamManagerTest, ShutdownDeletesOutsideTheTableLockSoLockersCanFinish) {
  const uint64_t held = start(request());
  const uint64_t next = start(request());
  manager->lock_stream(held);
  std::thread closer([&] { manager->shutdown(); });
  ASSERT_TRUE(TestSupport::wait_until([&] { return logged(" stopped") == 2; }));
  std::atomic<bool> looked{false};
  std::thread locker([&] {
    manager->lock_stream(next);
    looked = true;
  });
  const bool finished = TestSupport::wait_until([&] { return looked.load(); }, 3);
  manager->unlock_stream(held);
  locker.join();
  closer.join();
  EXPECT_TRUE(finished);
  manager->unlock_stream(next);
  EXPECT_EQ(FakeOutput::live.load(), 0);
}

TEST_F(StreamManagerTest, StatusListsEveryStreamUnderOneElement) {
  Torvex::XML::Element parent("status");
  manager->get_status(parent);
  Torvex::XML::Element& empty = parent.get_child("hv:streams");
  ASSERT_NE(&empty, &Torvex::XML::Element::none);
  EXPECT_TRUE(empty.children.empty());

  StreamRequest r = request();
  r.variant = 1;
  const uint64_t id = start(r);
  Torvex::XML::Element again("status");
  manager->get_status(again);
  Torvex::XML::Element& stream = again.get_child("hv:streams").get_child("hv:stream");
  EXPECT_EQ(stream.get_attr("variant"), "1");
  EXPECT_EQ(stream.get_attr("controller"), "test");
  Torvex::XML::Element one("status");
  EXPECT_TRUE(manager->get_stream_status(id, one));
  EXPECT_EQ(one.get_child("hv:stream").get_attr("state"), "starting");
}

}  // namespace
