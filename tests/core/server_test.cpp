#include "core/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/admission_filter.h"
#include "core/directory_provider.h"
#include "core/stream_result.h"
#include "foundation/init/new_factory.h"
#include "foundation/mt/cancel_guard.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/sleep.h"
#include "support/fake_io.h"
#include "support/function_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using Halvern::Streamer::server;
using Halvern::Streamer::StreamController;
using Halvern::Streamer::StreamNotification;
using Torvex::XML::Element;

// Calls reaching the recorders, as "<call> <id>", in order.
Torvex::MT::Mutex calls_mutex;
std::vector<std::string> server_calls;

void record(const std::string& call) {
  Torvex::MT::Mutex::Lock guard(calls_mutex);
  server_calls.push_back(call);
}

class Recorder : public StreamController {
public:
  explicit Recorder(Element& element) : StreamController(element) {}
  ~Recorder() override { record("delete " + get_id()); }
  void notify(const StreamNotification& n) override {
    record("notify " + get_id() + " " + StreamNotification::type_name(n.type) + " " + std::to_string(n.stream_id));
  }
  void reload() override { record("reload " + get_id()); }
  void tick() override { record("tick " + get_id()); }
};

// The server is the one global object; each test leaves its controller table
// empty again.
class ServerControllersTest : public ::testing::Test {
protected:
  void SetUp() override {
    server.controller_registry.add("recorder", &factory);
    server_calls.clear();
  }
  void TearDown() override { server.delete_controllers(); }

  bool create(const std::string& xml) {
    std::ostringstream serr;
    Element& element = holder.add_parsed(xml, serr);
    EXPECT_NE(&element, &Element::none) << serr.str();
    return server.create_controller(element);
  }

  std::vector<std::string> taken_calls() {
    Torvex::MT::Mutex::Lock guard(calls_mutex);
    std::vector<std::string> taken;
    taken.swap(server_calls);
    return taken;
  }

  // Static: the global registry keeps the pointer after the test.
  static inline Torvex::Init::NewFactory<StreamController, Recorder, Element&> factory;
  TestSupport::LogCapture log;
  Element holder;
};

TEST_F(ServerControllersTest, ControllersAreKeptByIdAndDuplicatesRefused) {
  struct Case {
    const char* xml;
    bool created;
    const char* id;  // the controller that then holds that id, "" when none
  } cases[] = {
      {"<recorder/>", true, "recorder"},         {"<recorder id=\"second\"/>", true, "second"},
      {"<recorder id=\"\"/>", true, ""},         {"<recorder id=\"\"/>", false, ""},  // empty id taken already
      {"<recorder/>", false, "recorder"},                                             // element name taken as id
      {"<no-such-controller/>", false, nullptr},                                      // no factory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(create(c.xml), c.created);
    if (c.id) {
      EXPECT_NE(server.get_controller(c.id), nullptr);
    }
  }
  EXPECT_EQ(server.controllers.size(), 3u);
  EXPECT_EQ(server.get_controller("no-such-controller"), nullptr);

  std::vector<std::string> texts;
  for (const auto& message : log.lines()) texts.push_back(message.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Duplicate controller '' ignored", "Duplicate controller 'recorder' ignored"}));
  // Each refused duplicate was built and deleted at once.
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"delete ", "delete recorder"}));
}

TEST_F(ServerControllersTest, EveryWalkGoesInAscendingIdOrder) {
  for (const char* xml : {"<recorder id=\"c\"/>", "<recorder id=\"B\"/>", "<recorder id=\"a\"/>"})
    ASSERT_TRUE(create(xml));

  server.notify_controllers(StreamNotification{StreamNotification::ENDED, 42});
  server.tick_controllers(Torvex::Time::Stamp(Torvex::Time::Stamp::now().raw() + (1000ULL << 32)));
  server.delete_controllers();

  // Byte-wise order puts upper case first.
  EXPECT_EQ(taken_calls(),
            (std::vector<std::string>{"notify B ended 42", "notify a ended 42", "notify c ended 42", "tick B", "tick a",
                                      "tick c", "delete B", "delete a", "delete c"}));
  EXPECT_TRUE(server.controllers.empty());
}

TEST_F(ServerControllersTest, TicksComeAtLeastOneSecondApart) {
  ASSERT_TRUE(create("<recorder/>"));
  // Far beyond any tick an earlier test made.
  const uint64_t base = Torvex::Time::Stamp::now().raw() + (2000ULL << 32);
  const uint64_t second = 1ULL << 32;
  struct Step {
    uint64_t at;
    bool ticks;
  } steps[] = {
      {base, true},
      {base + second - 1, false},           // just under a second
      {base + second, true},                // a whole second counts
      {base + second + second / 2, false},  // measured from the last tick
      {base, true},                         // a clock stepped back ticks at once
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at - base);
    EXPECT_EQ(server.tick_controllers(Torvex::Time::Stamp(step.at)), step.ticks);
  }
  EXPECT_EQ(taken_calls(), (std::vector<std::string>(3, "tick recorder")));
}

// A controller's own threads may still walk the table while clean-up deletes
// controllers: no walk may reach one that is being or has been deleted.
TEST_F(ServerControllersTest, DeletionNeverRacesANotificationWalk) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(create("<recorder id=\"r" + std::to_string(i) + "\"/>"));
  std::atomic<bool> done{false}, finished{false};
  std::atomic<int> walks{0};
  TestSupport::FunctionThread walker([&] {
    while (!done) {
      server.notify_controllers(StreamNotification{StreamNotification::STARTED, 1});
      ++walks;
    }
    finished = true;
  });
  walker.start();
  ASSERT_TRUE(TestSupport::wait_until([&] { return walks > 0; }));
  server.delete_controllers();
  done = true;
  ASSERT_TRUE(TestSupport::wait_until([&] { return finished.load(); }));

  // After a controller's deletion nothing reaches it any more.
  std::vector<std::string> seen = taken_calls();
  for (int i = 0; i < 20; ++i) {
    std::string id = "r" + std::to_string(i);
    bool deleted = false;
    for (const std::string& call : seen) {
      if (call == "delete " + id) {
        deleted = true;
      } else if (deleted) {
        EXPECT_NE(call, "notify " + id + " started 1");
      }
    }
    EXPECT_TRUE(deleted) << id;
  }
}

// A reload that runs on the signal thread and one from a control message at
// the same time must not overlap.
class OverlapProbe : public StreamController {
public:
  explicit OverlapProbe(Element& element) : StreamController(element) {}
  void reload() override {
    if (++inside > 1) overlapped = true;
    Torvex::MT::sleep_us(2000);
    --inside;
    ++reloads;
  }
  static inline std::atomic<int> inside{0}, reloads{0};
  static inline std::atomic<bool> overlapped{false};
};

TEST_F(ServerControllersTest, ReconfigureRunsOneAtATime) {
  // Counted afresh when the test is repeated in one process.
  OverlapProbe::reloads = 0;
  OverlapProbe::overlapped = false;
  static Torvex::Init::NewFactory<StreamController, OverlapProbe, Element&> probe_factory;
  server.controller_registry.add("overlap-probe", &probe_factory);
  ASSERT_TRUE(create("<overlap-probe/>"));

  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<TestSupport::FunctionThread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<TestSupport::FunctionThread>([&] {
      for (int n = 0; n < 5; ++n) server.reconfigure();
      ++finished;
    }));
    threads.back()->start();
  }
  ASSERT_TRUE(TestSupport::wait_until([&] { return finished == 4; }));
  EXPECT_EQ(OverlapProbe::reloads, 20);
  EXPECT_FALSE(OverlapProbe::overlapped);
}

// The server's configuration is the daemon's own; this reaches it for a test
// that needs the server configured from text.
struct ConfigAccess : Torvex::Daemon::Process {
  static Torvex::XML::Configuration& of(Torvex::Daemon::Process& process) { return process.*(&ConfigAccess::config); }
};

// Holds configure_permanent inside admission control's set-up until released.
class SlowFilter : public Halvern::Streamer::AdmissionFilter {
public:
  explicit SlowFilter(const Halvern::Streamer::FilterSetup& setup) : AdmissionFilter(setup) {
    entered = true;
    while (!released) Torvex::MT::sleep_us(1000);
    record("admission configured");
  }
  Halvern::Streamer::AdmissionResult check(int, const Halvern::Streamer::StreamRequest&, int) override {
    return ADMITTED;
  }
  static inline std::atomic<bool> entered{false}, released{false};
};

// A SIGHUP or a control-message reload that comes while run still sets up
// admission control and disk access must wait: a reload then would start
// permanent streams that bypass filters not yet in place.
TEST_F(ServerControllersTest, ReconfigureWaitsForThePermanentSetUp) {
  static Torvex::Init::NewFactory<Halvern::Streamer::AdmissionFilter, SlowFilter, const Halvern::Streamer::FilterSetup&>
      slow_factory;
  Halvern::Streamer::AdmissionControl::filter_registry.add("server-test-slow", &slow_factory);
  Torvex::XML::Configuration& config = ConfigAccess::of(server);
  ASSERT_TRUE(config.read_text("<sorvend><admission><server-test-slow/></admission></sorvend>", "sorvend"));
  ASSERT_TRUE(create("<recorder/>"));

  std::atomic<bool> set_up{false}, reconfigured{false};
  TestSupport::FunctionThread main_thread([&] {
    server.configure_permanent();
    set_up = true;
  });
  main_thread.start();
  ASSERT_TRUE(TestSupport::wait_until([&] { return SlowFilter::entered.load(); }));
  TestSupport::FunctionThread signal_thread([&] {
    server.reconfigure();
    reconfigured = true;
  });
  signal_thread.start();
  // Time for a reload that does not wait to get through.
  TestSupport::wait_until([&] { return reconfigured.load(); }, 0.2);
  SlowFilter::released = true;
  ASSERT_TRUE(TestSupport::wait_until([&] { return set_up && reconfigured; }));
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"admission configured", "reload recorder"}));

  ASSERT_TRUE(config.read_text("<sorvend/>", "sorvend"));
}

// An output whose sends block, as on a slow connection that never drains,
// until the thread is cancelled: only between sleeps, as the thread
// sanitizer loses track of a thread cancelled inside one.
class NeverDrained : public TestSupport::FakeOutput {
public:
  using FakeOutput::FakeOutput;
  bool send_data(Torvex::Misc::SegmentBuffer&, std::vector<Halvern::Streamer::Destination>&,
                 Halvern::Streamer::SendFlags) override {
    entered = true;
    for (;;) {
      {
        Torvex::MT::CancelGuard between;
        Torvex::MT::sleep_us(1000);
      }
      pthread_testcancel();
    }
  }
  static inline std::atomic<bool> entered{false};
};

class OneAsset : public Halvern::Streamer::DirectoryProvider {
public:
  explicit OneAsset(const Halvern::Streamer::ProviderSetup& setup) : DirectoryProvider(setup) {}
  bool lookup(const std::string& asset_id, Halvern::Streamer::AssetInfo& info) override {
    if (asset_id != "movie") return false;
    info.variants = {TestSupport::fake_playlist({TestSupport::fake_item("a", 10, 1504000)})};
    return true;
  }
  void reload() override {}
};

// Records the claims given back, and its own end.
class ClaimRecorder : public Halvern::Streamer::AdmissionFilter {
public:
  explicit ClaimRecorder(const Halvern::Streamer::FilterSetup& setup) : AdmissionFilter(setup) {}
  ~ClaimRecorder() override { record("admission gone"); }
  Halvern::Streamer::AdmissionResult check(int, const Halvern::Streamer::StreamRequest&, int) override {
    return ADMITTED;
  }
  void release(int index, const Halvern::Streamer::StreamRequest&, int) override {
    record("release " + std::to_string(index));
  }
};

// A stream still stranded on its stuck thread when the server object goes
// (the thread never came back) is deleted once the groups' threads are
// gone, and gives its claim back into an admission control that is still
// there.
TEST(ServerDestruction, AStreamStillStrandedGivesItsClaimBackBeforeAdmissionControlGoes) {
  using namespace Halvern::Streamer;
  static Torvex::Init::NewFactory<Input, TestSupport::FakeInput, Element&> input_factory;
  static Torvex::Init::NewFactory<Output, NeverDrained, Element&> output_factory;
  static Torvex::Init::NewFactory<DirectoryProvider, OneAsset, const ProviderSetup&> provider_factory;
  static Torvex::Init::NewFactory<AdmissionFilter, ClaimRecorder, const FilterSetup&> filter_factory;
  StreamManager::input_registry.add("server-test-input", &input_factory);
  StreamManager::output_registry.add("server-test-never-drained", &output_factory);
  Directory::provider_registry.add("server-test-one-asset", &provider_factory);
  AdmissionControl::filter_registry.add("server-test-claims", &filter_factory);
  TestSupport::FakeMedia media;
  TestSupport::FakeMedia::current = &media;
  TestSupport::LogCapture log;
  server_calls.clear();
  NeverDrained::entered = false;

  auto local = std::make_unique<Server>();
  ASSERT_TRUE(ConfigAccess::of(*local).read_text(R"(<sorvend>
      <groups><group><buffer size="65536"/></group></groups>
      <directory><server-test-one-asset/></directory>
      <admission><server-test-claims/></admission>
      <inputs><server-test-input id="file"/></inputs>
      <outputs><server-test-never-drained id="out"/></outputs>
    </sorvend>)",
                                                 "sorvend"));
  local->configure_permanent();
  local->stream_manager.configure_groups();
  StreamRequest request;
  request.asset_id = "movie";
  request.output_id = "out";
  StreamResult result;
  ASSERT_TRUE(local->stream_manager.start_stream(request, result)) << refusal_reason(result.refusal);
  double speed = 1, from = -1, to = -1;
  ASSERT_TRUE(local->stream_manager.play_stream(result.stream_id, speed, from, to));
  ASSERT_TRUE(TestSupport::wait_until([&] {
    local->stream_manager.service();
    return NeverDrained::entered.load();
  }));
  ASSERT_TRUE(local->stream_manager.stop_stream(result.stream_id));
  ASSERT_TRUE(TestSupport::wait_until([&] { return TestSupport::count_logged(log, "still held by its stream thread") >= 1; }));

  local.reset();
  EXPECT_EQ(TestSupport::FakeOutput::live.load(), 0);
  Torvex::MT::Mutex::Lock guard(calls_mutex);
  EXPECT_EQ(server_calls, (std::vector<std::string>{"release 1", "admission gone"}));
  TestSupport::FakeMedia::current = nullptr;
}

}  // namespace
