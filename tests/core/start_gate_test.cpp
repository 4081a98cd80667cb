#include "core/start_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/mt/condition.h"
#include "support/function_thread.h"
#include "support/wait.h"

using Halvern::Streamer::StartGate;
using TestSupport::FunctionThread;
using TestSupport::wait_until;

// A start from `client` that takes its turn, notes that it runs, and holds
// its slot until released.
class GatedStart {
public:
  GatedStart(StartGate& gate, std::uint32_t client, std::vector<std::uint32_t>& order, std::mutex& order_mutex)
      : thread([&gate, client, &order, &order_mutex, this] {
          StartGate::Turn turn(gate, client);
          {
            std::lock_guard<std::mutex> guard(order_mutex);
            order.push_back(client);
          }
          running = true;
          release.wait();
        }) {
    EXPECT_TRUE(thread.start());
  }
  void finish() {
    release.signal();
    EXPECT_TRUE(wait_until([&] { return !thread.is_active(); }));
  }

  std::atomic<bool> running{false};
  Torvex::MT::Condition release;
  FunctionThread thread;
};

class StartGateTest : public ::testing::Test {
protected:
  GatedStart& start(std::uint32_t client) {
    starts.push_back(std::make_unique<GatedStart>(gate, client, order, order_mutex));
    return *starts.back();
  }
  void TearDown() override {
    for (auto& s : starts) s->release.signal();
  }

  StartGate gate{2};
  std::vector<std::uint32_t> order;
  std::mutex order_mutex;
  std::vector<std::unique_ptr<GatedStart>> starts;
};

// Two slots, a crowd of four starts from one address, then a newcomer from
// another: the newcomer gets the first free slot, the crowd keeps its order.
TEST_F(StartGateTest, ANewcomerGoesBeforeACrowdThatWaits) {
  constexpr std::uint32_t crowd = 1;
  constexpr std::uint32_t newcomer = 2;
  GatedStart& first = start(crowd);
  start(crowd);
  ASSERT_TRUE(wait_until([&] { return gate.running_count() == 2; }));
  for (int i = 0; i < 3; ++i) {
    start(crowd);
    ASSERT_TRUE(wait_until([&] { return gate.waiting_count() == static_cast<std::size_t>(i + 1); }));
  }
  GatedStart& fresh = start(newcomer);
  ASSERT_TRUE(wait_until([&] { return gate.waiting_count() == 4; }));
  EXPECT_FALSE(fresh.running);

  first.finish();
  ASSERT_TRUE(wait_until([&] { return fresh.running.load(); }));
  EXPECT_EQ(gate.running_count(), 2U);
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i]->finish();
  EXPECT_EQ(gate.running_count(), 0U);
  EXPECT_EQ(gate.waiting_count(), 0U);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{crowd, crowd, newcomer, crowd, crowd, crowd}));
}

// A start cancelled while it waits, or while it runs, gives its place up.
TEST_F(StartGateTest, ACancelledStartGivesItsPlaceUp) {
  GatedStart& running = start(1);
  start(1);
  ASSERT_TRUE(wait_until([&] { return gate.running_count() == 2; }));
  GatedStart& waiting = start(1);
  ASSERT_TRUE(wait_until([&] { return gate.waiting_count() == 1; }));
  waiting.thread.cancel();
  EXPECT_EQ(gate.waiting_count(), 0U);
  running.thread.cancel();
  EXPECT_EQ(gate.running_count(), 1U);
  GatedStart& next = start(3);
  EXPECT_TRUE(wait_until([&] { return next.running.load(); }));
}
