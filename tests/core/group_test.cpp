#include "core/group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/realtime_scheduler.h"
#include "core/scheduled_stream.h"
#include "foundation/mt/sleep.h"
#include "net/net/send_ring.h"
#include "net/net/udp_socket.h"
#include "support/fake_clock.h"
#include "support/fake_tick_source.h"
#include "support/log_capture.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

// Records every send: on which thread and at which cycle time.
class FakeStream : public ScheduledStream {
public:
  explicit FakeStream(bool more = false) : wants_more(more) {}
  bool send(double now) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++sends;
    thread = std::this_thread::get_id();
    per_cycle[now]++;
    return wants_more;
  }
  void end_cycle(Torvex::Net::SendRing*) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++ends;
  }
  int end_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return ends;
  }
  int send_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return sends;
  }
  std::thread::id sender() {
    std::lock_guard<std::mutex> guard(mutex);
    return thread;
  }
  std::map<double, int> cycles() {
    std::lock_guard<std::mutex> guard(mutex);
    return per_cycle;
  }
  bool sent() { return send_count() > 0; }

private:
  const bool wants_more;
  std::mutex mutex;  // test-only: the production send path has none
  int sends = 0;
  int ends = 0;
  std::thread::id thread;
  std::map<double, int> per_cycle;
};

// A removal taken, tried again as the reaper tries it: a busy machine may
// keep a thread from coming round within an edit's patience, which holds
// the removal back without any fault.
bool removal_taken(Group& group, ScheduledStream* stream) {
  return TestSupport::wait_until([&] { return group.remove_stream(stream); }, 60);
}

StreamThread::Removal thread_removal_taken(StreamThread& thread, const std::vector<ScheduledStream*>& streams) {
  StreamThread::Removal removal = StreamThread::Removal::HELD;
  TestSupport::wait_until([&] { return (removal = thread.remove_streams(streams)) != StreamThread::Removal::HELD; },
                          60);
  return removal;
}

class GroupTest : public ::testing::Test {
protected:
  GroupTest() { root = config.replace_root("sorvend"); }

  // A group element with the given settings as path -> value.
  std::unique_ptr<Group> make(const std::map<std::string, std::string>& settings) {
    Torvex::XML::Element element("group");
    element.set_attr("id", "g");
    Torvex::XML::PathAccessor access(element);
    for (const auto& [path, value] : settings) {
      std::string at = path.substr(0, path.find('@'));
      if (!at.empty() && at.back() == '/') at.pop_back();
      if (!at.empty()) access.ensure_path(at);
      access.set_value(path, value);
    }
    return std::make_unique<Group>(element, config, &scheduler);
  }

  static bool all_sent(std::vector<std::unique_ptr<FakeStream>>& streams) {
    for (auto& s : streams)
      if (!s->sent()) return false;
    return true;
  }

  Torvex::XML::Configuration config;
  Torvex::XML::Element* root;
  RealtimeScheduler scheduler;  // not started: real-time waits sleep 10 ms
  TestSupport::LogCapture log;
};

TEST_F(GroupTest, Defaults) {
  root->add("lag")->add("recovery")->set_attr("max", "5000");
  Torvex::XML::Element element("group");
  Group group(element, config, &scheduler);
  EXPECT_EQ(group.get_id(), "");
  EXPECT_FALSE(group.is_realtime());
  EXPECT_EQ(group.get_sleep_time(), 10000);
  EXPECT_EQ(group.get_burst_length(), 16);
  EXPECT_EQ(group.get_buffer_size(), 4194304);
  EXPECT_EQ(group.get_buffer_count(), 2);
  EXPECT_EQ(group.get_rate_queue_size(), 1500);
  EXPECT_EQ(group.get_access_point_queue_size(), 300);
  EXPECT_EQ(group.get_lag_warning_min(), 0);
  EXPECT_EQ(group.get_lag_recovery_max(), 5000);
  std::vector<std::string> detail;
  for (const auto& line : log.lines())
    if (line.level == 3) detail.push_back(line.text);
  EXPECT_EQ(detail, (std::vector<std::string>{"Creating non-realtime scheduling group ", "- 2 buffers of 4194304 each",
                                              "- bail out on lag recovery at 5000 bytes"}));
}

TEST_F(GroupTest, RealtimeIsReadByTwoRules) {
  auto one = make({{"threads/@realtime", "1"}});
  EXPECT_FALSE(one->is_realtime());  // "1" only raises the pool's priority
  auto yes = make({{"threads/@realtime", "yes"}});
  EXPECT_TRUE(yes->is_realtime());
  EXPECT_TRUE(log.contains("Creating realtime scheduling group g", 3));
}

TEST_F(GroupTest, SharedThreadsAndCapacity) {
  auto group = make({{"threads/@max", "2"}, {"threads/@streams", "3"}, {"sleep/@time", "1000"}});
  std::vector<std::unique_ptr<FakeStream>> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(std::make_unique<FakeStream>());
    ASSERT_TRUE(group->add_stream(streams.back().get())) << i;
  }
  FakeStream seventh;
  EXPECT_FALSE(group->add_stream(&seventh));
  EXPECT_EQ(log.count("Group g has no spare thread capacity", 1), 1);
  EXPECT_EQ(group->get_stream_count(), 6);

  ASSERT_TRUE(TestSupport::wait_until([&] { return all_sent(streams); }));
  // One thread each for the first two, then the least loaded, the first on a tie.
  std::thread::id a = streams[0]->sender(), b = streams[1]->sender();
  EXPECT_NE(a, b);
  EXPECT_EQ(streams[2]->sender(), a);
  EXPECT_EQ(streams[3]->sender(), b);
  EXPECT_EQ(streams[4]->sender(), a);
  EXPECT_EQ(streams[5]->sender(), b);

  // A place freed on b goes to the next stream.
  ASSERT_TRUE(removal_taken(*group, streams[3].get()));
  FakeStream late;
  ASSERT_TRUE(group->add_stream(&late));
  ASSERT_TRUE(TestSupport::wait_until([&] { return late.sent(); }));
  EXPECT_EQ(late.sender(), b);
  for (auto& s : streams) EXPECT_TRUE(removal_taken(*group, s.get()));
  EXPECT_TRUE(removal_taken(*group, &late));
  EXPECT_EQ(group->get_stream_count(), 0);
}

TEST_F(GroupTest, UncappedGroupGivesEveryStreamItsOwnThread) {
  auto group = make({{"sleep/@time", "1000"}});
  std::vector<std::unique_ptr<FakeStream>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<FakeStream>());
    ASSERT_TRUE(group->add_stream(streams.back().get()));
  }
  ASSERT_TRUE(TestSupport::wait_until([&] { return all_sent(streams); }));
  std::set<std::thread::id> threads;
  for (auto& s : streams) threads.insert(s->sender());
  EXPECT_EQ(threads.size(), 5u);
  for (auto& s : streams) EXPECT_TRUE(removal_taken(*group, s.get()));
}

TEST_F(GroupTest, BurstCounts) {
  struct Case {
    const char* burst;
    bool more;
    int per_cycle;  // 0: never sent
  } cases[] = {{"16", true, 16}, {"16", false, 1}, {"3", true, 3}, {"0", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "burst " << c.burst << (c.more ? " busy" : " idle"));
    auto group = make({{"burst/@length", c.burst}, {"sleep/@time", "1000"}, {"threads/@max", "1"}});
    FakeStream stream(c.more);
    FakeStream marker;  // shares the thread, shows that cycles run
    ASSERT_TRUE(group->add_stream(&marker));
    group->add_stream(&stream);  // the group is capped at one thread
    if (c.per_cycle) {
      ASSERT_TRUE(TestSupport::wait_until([&] { return stream.cycles().size() >= 3; }));
    } else {
      Torvex::MT::sleep_us(20000);
    }
    ASSERT_TRUE(removal_taken(*group, &stream));
    ASSERT_TRUE(removal_taken(*group, &marker));
    auto cycles = stream.cycles();
    if (c.per_cycle == 0) {
      EXPECT_TRUE(cycles.empty());
    }
    for (const auto& [now, count] : cycles) EXPECT_EQ(count, c.per_cycle) << "at " << now;
  }
}

TEST_F(GroupTest, ThreadGoesBackToThePoolWithItsLastStream) {
  auto group = make({{"threads/@max", "1"}, {"sleep/@time", "1000"}});
  FakeStream first;
  ASSERT_TRUE(group->add_stream(&first));
  ASSERT_TRUE(TestSupport::wait_until([&] { return first.sent(); }));
  ASSERT_TRUE(removal_taken(*group, &first));
  int sends = first.send_count();
  FakeStream second;
  // The only thread is busy until it is back in the pool; then it is reused.
  ASSERT_TRUE(TestSupport::wait_until([&] { return group->add_stream(&second); }));
  ASSERT_TRUE(TestSupport::wait_until([&] { return second.sent(); }));
  EXPECT_EQ(second.sender(), first.sender());
  EXPECT_EQ(first.send_count(), sends);  // no send after its removal
  EXPECT_TRUE(removal_taken(*group, &second));
}

// Edits wake a sleeping thread: with a sleep far longer than the test, a
// stream joins and leaves a running thread at once, and the thread serves
// its next stream without waiting out the sleep either.
TEST_F(GroupTest, EditsDoNotWaitForTheSleep) {
  auto group = make({{"threads/@max", "1"}, {"sleep/@time", "600000000"}});
  FakeStream first, second;
  ASSERT_TRUE(group->add_stream(&first));
  ASSERT_TRUE(TestSupport::wait_until([&] { return first.sent(); }));
  ASSERT_TRUE(group->add_stream(&second));
  // Refused when the thread did not take the removal in time: a loop that
  // slept on would take it only after the sleep.
  EXPECT_TRUE(removal_taken(*group, &first));
  EXPECT_TRUE(removal_taken(*group, &second));
  EXPECT_EQ(group->get_stream_count(), 0);
}

TEST_F(GroupTest, RemovingAnUnknownStreamChangesNothing) {
  auto group = make({{"sleep/@time", "1000"}});
  FakeStream known, unknown;
  ASSERT_TRUE(group->add_stream(&known));
  group->remove_stream(&unknown);
  EXPECT_EQ(group->get_stream_count(), 1);
  EXPECT_TRUE(removal_taken(*group, &known));
}

// A stream whose send blocks, as on a slow connection, until `open`.
class StuckStream : public ScheduledStream {
public:
  bool send(double) override {
    if (!entered) {
      thread = std::this_thread::get_id();
      task = ::gettid();
    }
    entered = true;
    while (!open) Torvex::MT::sleep_us(200);
    left = true;
    return false;
  }
  // The thread that sends it ran on, while the process has it.
  bool thread_alive() const { return std::filesystem::exists("/proc/self/task/" + std::to_string(task)); }
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::atomic<bool> left{false};
  std::thread::id thread;  // written before `entered`
  pid_t task = 0;
};

// Editors must not hang on a thread stuck in a send: a removal the thread
// did not take is refused (the stream is still served, so it may not be
// deleted yet), and once the thread moves on its two lists agree again.
TEST_F(GroupTest, EditsGiveUpOnAThreadStuckInASend) {
  auto group = make({{"threads/@max", "1"}, {"sleep/@time", "1000"}});
  StuckStream stuck;
  FakeStream other;
  ASSERT_TRUE(group->add_stream(&other));
  ASSERT_TRUE(group->add_stream(&stuck));
  ASSERT_TRUE(TestSupport::wait_until([&] { return stuck.entered.load(); }));

  std::atomic<int> removed{-1};
  std::thread editor([&] { removed = group->remove_stream(&other) ? 1 : 0; });
  const bool returned = TestSupport::wait_until([&] { return removed.load() >= 0; }, 5);
  stuck.open = true;
  editor.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(removed.load(), 0);
  EXPECT_EQ(group->get_stream_count(), 2);

  // The first edit after the thread moved on must not bring the removed
  // stream back from the copy that missed its removal.
  FakeStream late;
  ASSERT_TRUE(group->add_stream(&late));
  const int sends = other.send_count();
  ASSERT_TRUE(TestSupport::wait_until([&] { return late.send_count() >= 5; }));
  EXPECT_EQ(other.send_count(), sends);

  EXPECT_TRUE(removal_taken(*group, &other));
  EXPECT_TRUE(removal_taken(*group, &stuck));
  EXPECT_TRUE(removal_taken(*group, &late));
  EXPECT_EQ(group->get_stream_count(), 0);
}

TEST_F(GroupTest, RealtimeGroupCyclesWithoutRunningScheduler) {
  auto group = make({{"threads/@realtime", "yes"}});
  FakeStream stream;
  ASSERT_TRUE(group->add_stream(&stream));
  ASSERT_TRUE(TestSupport::wait_until([&] { return stream.cycles().size() >= 2; }));
  EXPECT_TRUE(removal_taken(*group, &stream));
}

TEST_F(GroupTest, RealtimeGroupCyclesOncePerTick) {
  TestSupport::FakeTicks ticks;
  ticks.budget = 0;
  RealtimeScheduler clock(std::make_unique<TestSupport::FakeTickSource>(ticks), 60);
  ASSERT_TRUE(clock.start(1024));
  Torvex::XML::Element element("group");
  element.add("threads")->set_attr("realtime", "yes");
  Group group(element, config, &clock);
  FakeStream stream;
  // A fresh thread starts with its first stream: no tick needed to add it.
  ASSERT_TRUE(group.add_stream(&stream));
  ASSERT_TRUE(TestSupport::wait_until([&] { return stream.sent(); }));
  Torvex::MT::sleep_us(30000);
  EXPECT_EQ(stream.send_count(), 1);  // no tick, no second cycle
  // One tick at a time, each given once the thread waits for it: a tick
  // that came while it was still sending would pass it by.
  for (int cycle = 2; cycle <= 4; ++cycle) {
    ASSERT_TRUE(TestSupport::wait_until([&] { return clock.waiting() == 1; }));
    ticks.budget = 1;
    ASSERT_TRUE(TestSupport::wait_until([&] { return stream.send_count() == cycle; }));
  }
  Torvex::MT::sleep_us(30000);
  EXPECT_EQ(stream.send_count(), 4);
  ticks.budget = -1;  // the removal needs one more cycle
  EXPECT_TRUE(removal_taken(group, &stream));
}

// The output sends what a stream's sends of a cycle held back when the
// cycle ends, so every cycle that served a stream ends it once.
TEST_F(GroupTest, EveryCycleEndsEachOfItsStreamsOnce) {
  auto group = make({{"sleep/@time", "1000"}, {"burst/@length", "3"}});
  FakeStream stream(true);
  ASSERT_TRUE(group->add_stream(&stream));
  ASSERT_TRUE(TestSupport::wait_until([&] { return stream.end_count() >= 3; }));
  ASSERT_TRUE(removal_taken(*group, &stream));
  const auto cycles = stream.cycles();
  EXPECT_EQ(stream.end_count(), static_cast<int>(cycles.size()));
  for (const auto& [now, sends] : cycles) EXPECT_EQ(sends, 3) << now;
}

// Many streams leave with one switch per thread; only those of a thread
// stuck in a send are held back, and a later call takes them.
TEST_F(GroupTest, RemovingSeveralStreamsHoldsBackOnlyThoseOfAStuckThread) {
  auto group = make({{"threads/@max", "2"}, {"sleep/@time", "1000"}});
  StuckStream stuck;
  FakeStream free_one, beside_stuck;
  ASSERT_TRUE(group->add_stream(&stuck));         // thread 1
  ASSERT_TRUE(group->add_stream(&free_one));      // thread 2
  ASSERT_TRUE(group->add_stream(&beside_stuck));  // thread 1, the first of the least loaded
  ASSERT_TRUE(TestSupport::wait_until([&] { return stuck.entered.load() && free_one.sent(); }));
  std::vector<ScheduledStream*> all = {&stuck, &free_one, &beside_stuck};
  std::vector<ScheduledStream*> held = group->remove_streams(all);
  // The free thread's stream too only when a busy machine kept that thread
  // from coming round in time.
  for (const ScheduledStream* s : {static_cast<ScheduledStream*>(&stuck), static_cast<ScheduledStream*>(&beside_stuck)})
    EXPECT_NE(std::find(held.begin(), held.end(), s), held.end());
  EXPECT_EQ(group->get_stream_count(), static_cast<int>(held.size()));
  stuck.open = true;
  EXPECT_TRUE(TestSupport::wait_until([&] { return group->remove_streams(held).empty(); }));
  EXPECT_EQ(group->get_stream_count(), 0);
}

// A thread late for a removal stays out of its pool until a removal of
// those streams is taken: neither handed out for another stream nor ended
// by the pool, which ends spare threads as others come back (threads/@min
// 1), while the group, a retry, a repeated stop and the shut-down still
// name the late thread.
TEST_F(GroupTest, AThreadLateForARemovalIsNotEndedWhileItsGroupNamesIt) {
  for (const char* realtime : {"no", "yes"}) {
    SCOPED_TRACE(realtime);
    auto group = make({{"threads/@min", "1"}, {"threads/@realtime", realtime}, {"sleep/@time", "1000"}});
    StuckStream stuck;
    FakeStream first, second;
    ASSERT_TRUE(group->add_stream(&stuck));
    ASSERT_TRUE(group->add_stream(&first));
    ASSERT_TRUE(group->add_stream(&second));
    ASSERT_TRUE(TestSupport::wait_until([&] { return stuck.entered && first.sent() && second.sent(); }));
    EXPECT_FALSE(group->remove_stream(&stuck));
    stuck.open = true;
    // The late thread comes round to its emptied list; two other threads
    // come back, and the second return ends the pool's most recent spare.
    ASSERT_TRUE(TestSupport::wait_until([&] { return stuck.left.load(); }));
    EXPECT_TRUE(removal_taken(*group, &first));
    EXPECT_TRUE(removal_taken(*group, &second));
    // Streams come and go through the pool: each takes its first spare
    // thread, and each return ends the spares beyond one. A late thread
    // that had gone back would be given one of them, or be ended, within a
    // few rounds, however late it came round.
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
      FakeStream passing;
      ASSERT_TRUE(group->add_stream(&passing));
      ASSERT_TRUE(TestSupport::wait_until([&] { return passing.sent(); }));
      EXPECT_NE(passing.sender(), stuck.thread) << "round " << round;
      ASSERT_TRUE(removal_taken(*group, &passing));
      EXPECT_TRUE(stuck.thread_alive()) << "round " << round;
    }
    EXPECT_TRUE(removal_taken(*group, &stuck));
    EXPECT_TRUE(group->remove_stream(&stuck));
    EXPECT_EQ(group->get_stream_count(), 0);
    group->stop();
    EXPECT_TRUE(group->remove_stream(&stuck));
  }
}

// A stream placed on a thread that is late for a removal (the pool is at
// its cap) is served or refused, never accepted and left: the thread must
// not go back to its pool with it.
TEST_F(GroupTest, AStreamPlacedOnAThreadLateForARemovalIsServedOrRefused) {
  auto group = make({{"threads/@max", "1"}, {"sleep/@time", "1000"}});
  StuckStream stuck;
  ASSERT_TRUE(group->add_stream(&stuck));
  ASSERT_TRUE(TestSupport::wait_until([&] { return stuck.entered.load(); }));
  EXPECT_FALSE(group->remove_stream(&stuck));
  FakeStream placed;
  std::atomic<int> added{-1};
  std::thread adder([&] { added = group->add_stream(&placed) ? 1 : 0; });
  // The adder waits for the stuck thread, which comes round meanwhile.
  Torvex::MT::sleep_us(200000);
  stuck.open = true;
  adder.join();
  if (added == 1) {
    EXPECT_TRUE(TestSupport::wait_until([&] { return placed.send_count() >= 3; }));
  } else {
    EXPECT_GE(log.count("Group g stream thread is not taking new streams", 1), 1);
  }
  EXPECT_TRUE(removal_taken(*group, &stuck));
  EXPECT_TRUE(removal_taken(*group, &placed));
  EXPECT_EQ(group->get_stream_count(), 0);
  // The thread is back in the pool and serves the next stream.
  FakeStream next;
  ASSERT_TRUE(group->add_stream(&next));
  EXPECT_TRUE(TestSupport::wait_until([&] { return next.sent(); }));
  EXPECT_TRUE(removal_taken(*group, &next));
}

// A thread its group has let go serves the group's next stream, placed at
// once or a moment later: on its way back to the pool it is not yet there,
// and a group at its cap (threads/@max 1) must wait for it rather than
// refuse the stream. The long sleep would keep a loop that waited for its
// next cycle to leave away for a tenth of a second.
TEST_F(GroupTest, AThreadLetGoServesTheNextStreamAtOnce) {
  auto group = make({{"threads/@min", "1"}, {"threads/@max", "1"}, {"sleep/@time", "100000"}});
  for (const int delay_us : {0, 2000, 5000}) {
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
      SCOPED_TRACE(testing::Message() << delay_us << " us, round " << round);
      FakeStream last, next;
      ASSERT_TRUE(group->add_stream(&last));
      ASSERT_TRUE(TestSupport::wait_until([&] { return last.sent(); }));
      ASSERT_TRUE(removal_taken(*group, &last));
      if (delay_us) Torvex::MT::sleep_us(delay_us);
      ASSERT_TRUE(group->add_stream(&next));
      EXPECT_TRUE(TestSupport::wait_until([&] { return next.sent(); }));
      ASSERT_TRUE(removal_taken(*group, &next));
    }
  }
  EXPECT_EQ(log.count("Group g has no spare thread capacity", 1), 0);
}

// The real-time scheduler's ticks cost a share of a core: they run only
// while a real-time group has a stream thread running, and stop at the
// server's next idle check once none has.
TEST_F(GroupTest, TicksRunOnlyWhileARealtimeThreadServesStreams) {
  struct Case {
    const char* realtime;
    bool ticks;
  } cases[] = {{"yes", true}, {"no", false}};
  for (const Case& c : cases) {
    TestSupport::FakeTicks ticks;
    RealtimeScheduler clock(std::make_unique<TestSupport::FakeTickSource>(ticks), 60);
    clock.configure(config);
    Torvex::XML::Element element("group");
    element.add("threads")->set_attr("realtime", c.realtime);
    Group group(element, config, &clock);
    EXPECT_FALSE(clock.is_running());
    FakeStream one, two;
    ASSERT_TRUE(group.add_stream(&one));
    ASSERT_TRUE(group.add_stream(&two));  // a thread of its own
    EXPECT_EQ(clock.is_running(), c.ticks) << c.realtime;
    EXPECT_EQ(ticks.open.load(), c.ticks) << c.realtime;
    ASSERT_TRUE(removal_taken(group, &one));
    EXPECT_FALSE(clock.stop_if_idle()) << c.realtime;
    EXPECT_EQ(clock.is_running(), c.ticks) << c.realtime;
    ASSERT_TRUE(removal_taken(group, &two));
    clock.stop_if_idle();
    EXPECT_FALSE(clock.is_running()) << c.realtime;
    EXPECT_EQ(ticks.closes.load(), c.ticks ? 1 : 0) << c.realtime;
    // A new stream starts them again.
    FakeStream three;
    ASSERT_TRUE(group.add_stream(&three));
    EXPECT_EQ(clock.is_running(), c.ticks) << c.realtime;
    if (c.ticks) {
      EXPECT_TRUE(TestSupport::wait_until([&] { return three.send_count() >= 3; }));
    }
    ASSERT_TRUE(removal_taken(group, &three));
  }
}

// Streams started on several threads at once are placed in batches: each
// is placed exactly once, the capacity holds, and every placed stream is
// served.
TEST_F(GroupTest, StreamsAddedTogetherArePlacedOnceEachWithinTheCapacity) {
  struct Case {
    std::map<std::string, std::string> settings;
    int adders, added, threads;
  };
  const Case cases[] = {
      {{{"threads/@max", "2"}, {"threads/@streams", "5"}, {"sleep/@time", "1000"}}, 16, 10, 2},
      {{{"sleep/@time", "1000"}}, 6, 6, 6},  // a thread of its own each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adders);
    auto group = make(c.settings);
    const int refusals = log.count("Group g has no spare thread capacity", 1);
    std::vector<std::unique_ptr<FakeStream>> streams;
    for (int i = 0; i < c.adders; ++i) streams.push_back(std::make_unique<FakeStream>());
    std::vector<char> added(streams.size(), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> adders;
    for (std::size_t i = 0; i < streams.size(); ++i)
      adders.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        added[i] = group->add_stream(streams[i].get());
      });
    go = true;
    for (auto& adder : adders) adder.join();

    std::vector<FakeStream*> placed;
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (added[i]) placed.push_back(streams[i].get());
    ASSERT_EQ(static_cast<int>(placed.size()), c.added);
    EXPECT_EQ(group->get_stream_count(), c.added);
    EXPECT_EQ(log.count("Group g has no spare thread capacity", 1) - refusals, c.adders - c.added);
    ASSERT_TRUE(TestSupport::wait_until(
        [&] { return std::all_of(placed.begin(), placed.end(), [](FakeStream* s) { return s->sent(); }); }));
    std::map<std::thread::id, int> per_thread;
    for (FakeStream* s : placed) ++per_thread[s->sender()];
    EXPECT_EQ(static_cast<int>(per_thread.size()), c.threads);
    for (const auto& [thread, count] : per_thread) EXPECT_EQ(count, c.added / c.threads);
    for (FakeStream* s : placed) EXPECT_TRUE(removal_taken(*group, s));
    EXPECT_EQ(group->get_stream_count(), 0);
  }
}

TEST_F(GroupTest, AStoppedGroupRefusesStreamsAddedTogether) {
  auto group = make({{"sleep/@time", "1000"}});
  group->stop();
  FakeStream streams[4];
  std::atomic<int> refused{0};
  std::vector<std::thread> adders;
  for (FakeStream& stream : streams) adders.emplace_back([&] { refused += group->add_stream(&stream) ? 0 : 1; });
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_GE(log.count("Group g has stopped", 1), 1);
  EXPECT_EQ(group->get_stream_count(), 0);
}

// A sleeping stream thread of the pool on `clock`, cycling every `period`
// seconds once it has streams and is started; null when the pool has none.
StreamThread* clocked_thread(Torvex::MT::ThreadPool<StreamThread>& pool, const TestSupport::FakeClock& clock,
                             double period) {
  StreamThread* thread = pool.try_remove();
  if (thread) thread->configure(false, static_cast<int>(period * 1e6), 16, nullptr, clock);
  return thread;
}

// A cycle due at `deadline` that woke at `now` sends for its grid point
// however late it woke, and for the last grid point it passed when it woke
// more than a period late: its streams' bytes per cycle do not follow the
// wake-up's lateness. Ended at `now`, it is followed at the next grid point
// of the same grid, even one passed already, but at none before
// `not_before`.
TEST(StreamThread, ACycleSendsForItsGridPointAndTheNextKeepsTheGrid) {
  struct Case {
    const char* what;
    double deadline, now, cycle, wake, not_before = 0;
  } cases[] = {
      {"on time", 10.0, 10.0, 10.0, 10.01},
      {"a little late, or done early in its period", 10.0, 10.004, 10.0, 10.01},
      {"most of a period late, or ended just before the next grid point", 10.0, 10.0099, 10.0, 10.01},
      {"over a period late, or ran over", 10.0, 10.013, 10.01, 10.01},
      {"several periods late", 10.0, 10.0555, 10.05, 10.01},
      {"before the grid point (woken early by an edit): the time it is, and the grid point stands", 10.01, 10.004,
       10.004, 10.01},
      {"not before a time between grid points: the grid point after it", 10.0, 10.0062, 10.0, 10.02, 10.0162},
      {"not before a grid point: that one", 10.0, 10.0062, 10.0, 10.02, 10.02},
      {"not before a time the next grid point is past", 10.0, 10.0062, 10.0, 10.01, 10.005},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(StreamThread::cycle_time(c.deadline, c.now, 0.01), c.cycle, 1e-9) << c.what;
    EXPECT_NEAR(StreamThread::next_wake(c.deadline, c.now, 0.01, c.not_before), c.wake, 1e-9) << c.what;
  }
}

// What a cycle takes comes off the sleep: on a clock the stream moves on
// while it sends, the next cycle is due when the grid says, not a whole
// sleep after the work.
TEST(StreamThread, CycleWorkComesOffTheSleep) {
  constexpr double PERIOD = 600;  // far longer than the test
  for (const double work : {PERIOD - 0.005, PERIOD - 1e-6}) {
    SCOPED_TRACE(work);
    TestSupport::FakeClock clock;
    class Working : public ScheduledStream {
    public:
      Working(TestSupport::FakeClock& c, double w) : clock(c), work(w) {}
      bool send(double) override { return false; }
      void end_cycle(Torvex::Net::SendRing*) override {
        if (cycles.fetch_add(1) == 0) clock.advance(work);
      }
      TestSupport::FakeClock& clock;
      const double work;
      std::atomic<int> cycles{0};
    } stream(clock, work);
    Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
    StreamThread* thread = clocked_thread(pool, clock, PERIOD);
    ASSERT_NE(thread, nullptr);
    thread->add_stream(&stream);
    thread->start_cycles();
    EXPECT_TRUE(TestSupport::wait_until([&] { return stream.cycles.load() >= 2; }));
    EXPECT_EQ(thread_removal_taken(*thread, {&stream}),
              StreamThread::Removal::EMPTIED);  // wakes the loop, which goes back to the pool
  }
}

// A cycle that ends after the next grid point is followed at once by a
// cycle for that grid point, with one period's share, not by a sleep to
// the grid point after it and two periods' share then.
TEST(StreamThread, ACycleThatOverranIsFollowedAtOnceByTheNext) {
  constexpr double PERIOD = 600;  // far longer than the test
  TestSupport::FakeClock clock;
  class Overrunning : public FakeStream {
  public:
    explicit Overrunning(TestSupport::FakeClock& c) : clock(c) {}
    void end_cycle(Torvex::Net::SendRing* ring) override {
      FakeStream::end_cycle(ring);
      if (end_count() == 1) clock.advance(1.25 * PERIOD);
    }
    TestSupport::FakeClock& clock;
  } stream(clock);
  Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
  StreamThread* thread = clocked_thread(pool, clock, PERIOD);
  ASSERT_NE(thread, nullptr);
  thread->add_stream(&stream);
  thread->start_cycles();
  ASSERT_TRUE(TestSupport::wait_until([&] { return stream.end_count() >= 2; }));
  EXPECT_EQ(stream.cycles(), (std::map<double, int>{{0.0, 1}, {PERIOD, 1}}));
  EXPECT_EQ(thread_removal_taken(*thread, {&stream}), StreamThread::Removal::EMPTIED);
}

// A stream that is still behind after a cycle sends its next burst a
// period after that cycle's sends at the earliest: when they went out late,
// the grid points before that are passed over. A cycle on time keeps the
// grid.
TEST(StreamThread, AStreamStillBehindAfterLateSendsWaitsAPeriodAfterThem) {
  constexpr double PERIOD = 600;  // far longer than the test
  struct Case {
    const char* what;
    double sent, next;  // the first cycle's sends and the next cycle, in periods
  } cases[] = {
      {"on time", 0.25, 1},
      {"late", 0.75, 2},
      {"after the next grid point", 1.75, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::FakeClock clock;
    class Behind : public FakeStream {
    public:
      Behind(TestSupport::FakeClock& clock_, double late_) : FakeStream(true), clock(clock_), late(late_) {}
      void end_cycle(Torvex::Net::SendRing* ring) override {
        if (end_count() == 0) clock.advance(late);
        FakeStream::end_cycle(ring);
      }
      TestSupport::FakeClock& clock;
      const double late;
    } stream(clock, c.sent * PERIOD);
    Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
    StreamThread* thread = clocked_thread(pool, clock, PERIOD);
    ASSERT_NE(thread, nullptr);
    thread->add_stream(&stream);
    thread->start_cycles();
    // The first edit is taken once the loop has chosen its next wake; the
    // others wake it at each grid point up to the one it should have chosen.
    std::vector<ScheduledStream*> all{&stream};
    FakeStream others[4];
    ASSERT_TRUE(TestSupport::wait_until([&] { return stream.end_count() >= 1; }));
    EXPECT_TRUE(thread->add_stream(&others[0]));
    all.push_back(&others[0]);
    for (double grid = std::ceil(c.sent); grid <= c.next; ++grid) {
      clock.advance(grid * PERIOD - (clock.monotonic() - TestSupport::FakeClock::START));
      all.push_back(&others[all.size() - 1]);
      EXPECT_TRUE(thread->add_stream(all.back()));
    }
    ASSERT_TRUE(TestSupport::wait_until([&] { return stream.end_count() >= 2; }));
    const auto cycles = stream.cycles();
    ASSERT_GE(cycles.size(), 2u);
    EXPECT_EQ(std::next(cycles.begin())->first, c.next * PERIOD);
    EXPECT_EQ(thread_removal_taken(*thread, all), StreamThread::Removal::EMPTIED);
  }
}

// An edit wakes a sleeping loop, which takes the changed list at once but
// sends only at its grid point: an early cycle would give every stream that
// is behind a second burst within the period.
TEST(StreamThread, AnEditIsTakenAtOnceAndSentAtTheGridPoint) {
  constexpr double PERIOD = 600;  // far longer than the test
  TestSupport::FakeClock clock;
  Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
  StreamThread* thread = clocked_thread(pool, clock, PERIOD);
  ASSERT_NE(thread, nullptr);
  FakeStream first, second, third;
  thread->add_stream(&first);
  thread->start_cycles();
  ASSERT_TRUE(TestSupport::wait_until([&] { return first.end_count() >= 1; }));
  clock.advance(1);
  // Taken at once, or the edit would wait its second and fail.
  EXPECT_TRUE(thread->add_stream(&second));
  clock.advance(PERIOD - 1);
  EXPECT_TRUE(thread->add_stream(&third));  // wakes the loop at its grid point, if it sleeps still
  ASSERT_TRUE(TestSupport::wait_until([&] { return second.sent(); }));
  EXPECT_EQ(second.cycles(), (std::map<double, int>{{PERIOD, 1}}));
  EXPECT_EQ(first.cycles(), (std::map<double, int>{{0.0, 1}, {PERIOD, 1}}));
  EXPECT_EQ(thread_removal_taken(*thread, {&first, &second, &third}), StreamThread::Removal::EMPTIED);
}

// A loop that wakes late sends for the grid point it passed last, never
// for the moment it woke: a stream's bytes per cycle and its time origin
// keep the grid's phase.
TEST(StreamThread, ALateWakeSendsForItsGridPoint) {
  constexpr double PERIOD = 600;  // far longer than the test: edits wake the loop
  TestSupport::FakeClock clock;
  Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
  StreamThread* thread = clocked_thread(pool, clock, PERIOD);
  ASSERT_NE(thread, nullptr);
  FakeStream first, taken_early, late, later, waker;
  thread->add_stream(&first);
  thread->start_cycles();
  ASSERT_TRUE(TestSupport::wait_until([&] { return first.end_count() >= 1; }));
  // An edit is taken at the top of a cycle: once it returns, the loop has
  // its next grid point. Whether it reads the clock before the move (and
  // sleeps until `late` wakes it) or after (and goes on at once), its next
  // cycle is the one for that grid point.
  ASSERT_TRUE(thread->add_stream(&taken_early));
  clock.advance(PERIOD + 250);
  ASSERT_TRUE(thread->add_stream(&late));
  ASSERT_TRUE(TestSupport::wait_until([&] { return first.cycles().count(PERIOD) == 1; }));
  // Over two periods late: the last grid point passed. The stream that
  // must see it is added before the clock moves: the loop takes it at its
  // next top, after the clock reads of the cycle it may still be in, and
  // whether that loop then reads the clock before the move (and sleeps
  // until the wake below) or after it (and goes on at once), its next
  // cycle is the one for that grid point, with `later` in it.
  ASSERT_TRUE(thread->add_stream(&later));
  clock.advance(2 * PERIOD);
  ASSERT_TRUE(thread->add_stream(&waker));
  ASSERT_TRUE(TestSupport::wait_until([&] { return later.sent(); }));
  EXPECT_EQ(first.cycles(), (std::map<double, int>{{0.0, 1}, {PERIOD, 1}, {3 * PERIOD, 1}}));
  EXPECT_EQ(later.cycles(), (std::map<double, int>{{3 * PERIOD, 1}}));
  EXPECT_EQ(thread_removal_taken(*thread, {&first, &taken_early, &late, &later, &waker}),
            StreamThread::Removal::EMPTIED);
}

// The streams' end_cycle gets the thread's ring; what they queue there is
// submitted once for all of them, and each stream's finish_cycle comes
// after every result is in.
TEST(StreamThread, SendsQueuedAtTheEndOfACycleAreInBeforeItFinishes) {
  TestSupport::UdpReceiver receiver;
  class Queuing : public ScheduledStream, public Torvex::Net::SendRing::Completion {
  public:
    Queuing(const std::string& text, const Torvex::Net::EndPoint& where)
        : sender(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0)), message(text, where) {}
    bool send(double) override { return false; }
    void end_cycle(Torvex::Net::SendRing* ring) override {
      if (!ring) {
        no_ring = true;
      } else if (!added && ring->add(sender.fd, message.header, *this)) {
        added = true;
      }
    }
    void completed(int r) override { result = r; }
    void finish_cycle() override {
      if (added && !finished) {
        result_at_finish = result.load();
        finished = true;
      }
      if (no_ring) finished = true;
    }
    Torvex::Net::UDPSocket sender;
    TestSupport::OneDatagram message;
    bool added = false;
    std::atomic<bool> no_ring{false}, finished{false};
    std::atomic<int> result{0}, result_at_finish{0};
  } one("one", receiver.address()), two("two!", receiver.address());

  Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
  StreamThread* thread = pool.try_remove();
  ASSERT_NE(thread, nullptr);
  thread->configure(false, 1000, 16, nullptr);
  thread->add_streams({&one, &two});
  thread->start_cycles();
  EXPECT_TRUE(TestSupport::wait_until([&] { return one.finished.load() && two.finished.load(); }));
  EXPECT_EQ(thread_removal_taken(*thread, {&one, &two}), StreamThread::Removal::EMPTIED);
  if (one.no_ring) GTEST_SKIP() << "the kernel gives this process no io_uring";
  EXPECT_EQ(one.result_at_finish, 3);
  EXPECT_EQ(two.result_at_finish, 4);
  const std::set<std::string> got{receiver.next(), receiver.next()};
  EXPECT_EQ(got, (std::set<std::string>{"one", "two!"}));
}

// An editor must not wait for a switch from a loop that does not run.
TEST(StreamThread, EditWithoutRunningLoopDoesNotWait) {
  Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
  StreamThread* thread = pool.try_remove();
  ASSERT_NE(thread, nullptr);
  FakeStream stream;
  thread->add_stream(&stream);  // never kicked: no loop answers
  EXPECT_EQ(thread->get_stream_count(), 1);
  thread->remove_stream(&stream);
  EXPECT_EQ(thread->get_stream_count(), 0);
  EXPECT_FALSE(stream.sent());
}

// An editor waiting for a switch is let go when the thread is cancelled (as
// the pool's shut-down does) instead of waiting for ever.
TEST(StreamThread, EditorIsReleasedWhenTheThreadIsCancelled) {
  TestSupport::FakeTicks ticks;
  ticks.budget = 0;  // the loop waits for a tick that never comes
  RealtimeScheduler clock(std::make_unique<TestSupport::FakeTickSource>(ticks), 60);
  ASSERT_TRUE(clock.start(1024));
  Torvex::MT::ThreadPool<StreamThread> pool(0, 0, false);
  StreamThread* thread = pool.try_remove();
  ASSERT_NE(thread, nullptr);
  thread->configure(true, 10000, 16, &clock);
  FakeStream stream;
  thread->add_stream(&stream);
  thread->start_cycles();
  ASSERT_TRUE(TestSupport::wait_until([&] { return stream.sent(); }));

  std::atomic<bool> removed{false};
  std::thread editor([&] {
    thread->remove_stream(&stream);
    removed = true;
  });
  Torvex::MT::sleep_us(20000);
  EXPECT_FALSE(removed);  // still waiting for the switch
  thread->cancel();
  EXPECT_TRUE(TestSupport::wait_until([&] { return removed.load(); }, 5));
  editor.join();
  EXPECT_EQ(thread->get_stream_count(), 0);
}

}  // namespace
}  // namespace Halvern::Streamer
