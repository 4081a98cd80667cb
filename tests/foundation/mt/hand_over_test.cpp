#include "foundation/mt/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "foundation/mt/condition.h"
#include "support/function_thread.h"
#include "support/wait.h"

namespace {

using Torvex::MT::Condition;
using List = std::vector<int>;
using HandOver = Torvex::MT::HandOver<List>;
using Outcome = HandOver::Outcome;

// A loop thread over a hand-over that can be stalled, as a stream thread
// stalls in a send on a slow connection: at the top of each round it takes
// its copy and records what it read, then waits while `stalled` is set.
class Loop {
public:
  explicit Loop(HandOver& list_) : list(list_) {}
  ~Loop() { stop(); }

  void start() {
    list.attach();
    ASSERT_TRUE(thread.start());
  }
  void stop() {
    running = false;
    go_on.signal();
    thread.finish(10);
  }
  // The next round stops in the loop, after it has taken its copy.
  void stall() { go_on.clear(); }
  void release() { go_on.signal(); }
  bool stalled_after_round(int round) { return rounds.load() > round && waiting.load(); }
  List last_read() {
    const int round = rounds.load();
    // A whole round after this call, so that the list read is current.
    TestSupport::wait_until([&] { return rounds.load() >= round + 2; });
    return read_copy();
  }
  int round() const { return rounds.load(); }
  List read_copy() {
    std::lock_guard<std::mutex> guard(read_mutex);
    return read;
  }

private:
  void body() {
    struct Leave {
      HandOver& list;
      ~Leave() { list.detach(); }
    } leave{list};
    while (running) {
      const List& now = list.take();
      {
        std::lock_guard<std::mutex> guard(read_mutex);
        read = now;
      }
      ++rounds;
      waiting = true;
      go_on.wait();
      waiting = false;
    }
  }

  HandOver& list;
  std::atomic<bool> running{true};
  std::atomic<bool> waiting{false};
  std::atomic<int> rounds{0};
  Condition go_on;
  std::mutex read_mutex;
  List read;
  TestSupport::FunctionThread thread{[this] { body(); }};
};

void append(List& list, int value) { list.push_back(value); }

TEST(HandOver, WithoutALoopEditsApplyAtOnce) {
  HandOver list(std::chrono::hours(1));
  EXPECT_EQ(list.edit([](List& l) { append(l, 1); }), Outcome::TAKEN);
  EXPECT_EQ(list.read(), List{1});
  EXPECT_EQ(list.take(), List{1});
}

TEST(HandOver, ARunningLoopTakesEveryEditAndBothCopiesAgree) {
  HandOver list(std::chrono::seconds(30));
  Loop loop(list);
  loop.start();
  loop.release();  // not stalled: the loop goes round freely
  int woken = 0;
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(list.edit([i](List& l) { append(l, i); }, [&] { ++woken; }), Outcome::TAKEN);
  EXPECT_EQ(woken, 20);
  EXPECT_EQ(list.edit([](List& l) { l.erase(l.begin()); }), Outcome::TAKEN);
  List expected;
  for (int i = 2; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(list.read(), expected);
  EXPECT_EQ(loop.last_read(), expected);
  loop.stop();
  // The copy the loop left has every change too.
  EXPECT_EQ(list.edit([](List&) {}), Outcome::TAKEN);
  EXPECT_EQ(list.take(), expected);
}

// The give-up-and-repair rule: an editor gives up on a stalled loop and
// leaves its change handed over; the next one is refused while the loop
// still stalls; once the loop takes the pending copy, the next edit mends
// the copy that lacked the change, so that nothing is lost or doubled.
TEST(HandOver, AStalledLoopGetsThePendingCopyAndTheLaggingOneIsMended) {
  HandOver list(std::chrono::milliseconds(20));
  Loop loop(list);
  loop.stall();
  loop.start();
  ASSERT_TRUE(TestSupport::wait_until([&] { return loop.stalled_after_round(0); }));

  EXPECT_EQ(list.edit([](List& l) { append(l, 1); }), Outcome::PENDING);
  EXPECT_EQ(list.read(), List{});  // the loop still reads the old copy
  EXPECT_EQ(list.edit([](List& l) { append(l, 2); }), Outcome::REFUSED);
  EXPECT_EQ(loop.read_copy(), List{});

  // From here on the loop runs: an edit waits as long as a busy machine
  // may keep it from coming round.
  list.set_patience(std::chrono::seconds(30));
  const int stalled_round = loop.round();
  loop.release();
  ASSERT_TRUE(TestSupport::wait_until([&] { return loop.round() > stalled_round; }));
  EXPECT_EQ(list.edit([](List& l) { append(l, 3); }), Outcome::TAKEN);
  EXPECT_EQ(list.read(), (List{1, 3}));
  EXPECT_EQ(loop.last_read(), (List{1, 3}));
  // Both copies are whole again: the next edits see the same list.
  EXPECT_EQ(list.edit([](List& l) { append(l, 4); }), Outcome::TAKEN);
  EXPECT_EQ(list.edit([](List& l) { append(l, 5); }), Outcome::TAKEN);
  EXPECT_EQ(loop.last_read(), (List{1, 3, 4, 5}));
}

// A loop that ends (or is cancelled) while an editor waits for it lets the
// editor go at once, however long its patience, and the change stands.
// A hand-over leaves its change pending without waiting for the loop; the
// next edit waits for that switch and the change is kept in both copies.
TEST(HandOver, AHandOverDoesNotWaitForTheLoopAndTheNextEditKeepsItsChange) {
  HandOver list(std::chrono::hours(1));
  EXPECT_EQ(list.hand_over([](List& l) { append(l, 1); }, [] {}), Outcome::TAKEN);  // no loop yet
  Loop loop(list);
  loop.stall();
  loop.start();
  ASSERT_TRUE(TestSupport::wait_until([&] { return loop.stalled_after_round(0); }));

  std::atomic<bool> returned{false};
  Outcome outcome = Outcome::REFUSED;
  TestSupport::FunctionThread editor([&] {
    outcome = list.hand_over([](List& l) { append(l, 2); }, [] {});
    returned = true;
  });
  ASSERT_TRUE(editor.start());
  const bool at_once = TestSupport::wait_until([&] { return returned.load(); }, 20);
  loop.release();
  ASSERT_TRUE(TestSupport::wait_until([&] { return returned.load(); }));
  EXPECT_TRUE(at_once);
  EXPECT_EQ(outcome, Outcome::PENDING);

  EXPECT_EQ(list.edit([](List& l) { append(l, 3); }), Outcome::TAKEN);
  EXPECT_EQ(loop.last_read(), (List{1, 2, 3}));
  EXPECT_EQ(list.edit([](List& l) { append(l, 4); }), Outcome::TAKEN);
  EXPECT_EQ(loop.last_read(), (List{1, 2, 3, 4}));
}

// An editor of several loops offers each its change without waiting for
// any (a loop with an earlier change still pending refuses it at once,
// unchanged), then settles them against one deadline: a stalled loop stays
// pending, and once it comes round the next settle mends its lagging copy.
TEST(HandOver, OffersNeverWaitAndASettleTakesThemOnceTheLoopComesRound) {
  HandOver stalled_list(std::chrono::hours(1)), busy_list(std::chrono::hours(1));
  Loop stalled(stalled_list), busy(busy_list);
  for (Loop* loop : {&stalled, &busy}) {
    loop->stall();
    loop->start();
  }
  ASSERT_TRUE(TestSupport::wait_until([&] { return stalled.stalled_after_round(0) && busy.stalled_after_round(0); }));
  ASSERT_EQ(busy_list.offer([](List& l) { append(l, 1); }, [] {}), Outcome::PENDING);

  std::atomic<bool> returned{false};
  Outcome first = Outcome::TAKEN, second = Outcome::TAKEN, settled = Outcome::TAKEN;
  TestSupport::FunctionThread editor([&] {
    first = stalled_list.offer([](List& l) { append(l, 2); }, [] {});
    second = busy_list.offer([](List& l) { append(l, 3); }, [] {});
    settled = stalled_list.settle(HandOver::Clock::now() + std::chrono::milliseconds(20));
    returned = true;
  });
  ASSERT_TRUE(editor.start());
  const bool at_once = TestSupport::wait_until([&] { return returned.load(); }, 20);
  stalled.release();
  busy.release();
  ASSERT_TRUE(TestSupport::wait_until([&] { return returned.load(); }));
  EXPECT_TRUE(at_once);
  EXPECT_EQ(first, Outcome::PENDING);
  EXPECT_EQ(second, Outcome::REFUSED);
  EXPECT_EQ(settled, Outcome::PENDING);

  const auto later = HandOver::Clock::now() + std::chrono::seconds(30);
  EXPECT_EQ(stalled_list.settle(later), Outcome::TAKEN);
  EXPECT_EQ(busy_list.settle(later), Outcome::TAKEN);
  EXPECT_EQ(stalled_list.settle(later), Outcome::TAKEN);  // nothing pending: at once
  EXPECT_EQ(stalled.last_read(), List{2});
  EXPECT_EQ(busy.last_read(), List{1});
  // Both copies are whole: the next edits see the same lists.
  EXPECT_EQ(stalled_list.edit_until([](List& l) { append(l, 4); }, [] {}, later), Outcome::TAKEN);
  EXPECT_EQ(stalled.last_read(), (List{2, 4}));
  EXPECT_EQ(stalled_list.edit([](List& l) { append(l, 5); }), Outcome::TAKEN);
  EXPECT_EQ(stalled.last_read(), (List{2, 4, 5}));
}

TEST(HandOver, AnEditorWaitingForALoopThatLeavesIsLetGo) {
  HandOver list(std::chrono::hours(1));
  Loop loop(list);
  loop.stall();
  loop.start();
  ASSERT_TRUE(TestSupport::wait_until([&] { return loop.stalled_after_round(0); }));
  std::atomic<bool> handed{false}, edited{false};
  TestSupport::FunctionThread editor([&] {
    EXPECT_EQ(list.edit([](List& l) { append(l, 7); }, [&] { handed = true; }), Outcome::TAKEN);
    edited = true;
  });
  ASSERT_TRUE(editor.start());
  ASSERT_TRUE(TestSupport::wait_until([&] { return handed.load(); }));
  loop.stop();
  EXPECT_TRUE(TestSupport::wait_until([&] { return edited.load(); }));
  EXPECT_EQ(list.read(), List{7});
  EXPECT_EQ(list.edit([](List& l) { append(l, 8); }), Outcome::TAKEN);
  EXPECT_EQ(list.take(), (List{7, 8}));
}

}  // namespace
