#pragma once

#include <atomic>
#include <string>

#include "core/tick_source.h"
#include "foundation/mt/sleep.h"

namespace TestSupport {

// What a test sets and reads of a FakeTickSource, which the scheduler owns.
struct FakeTicks {
  std::string open_error;   // non-empty: open fails with it
  std::string start_error;  // non-empty: start fails with it
  // Ticks still to give: -1 without end, 0 for a device that has stopped.
  std::atomic<int> budget{-1};
  std::atomic<int> frequency{0};
  std::atomic<int> closes{0};
  std::atomic<bool> open{false};
};

// A tick device that ticks every millisecond within its budget, and can refuse
// to open or to start.
class FakeTickSource : public Halvern::Streamer::TickSource {
public:
  explicit FakeTickSource(FakeTicks& s) : state(s) {}
  bool open(std::string& error) override {
    if (!state.open_error.empty()) {
      error = state.open_error;
      return false;
    }
    state.open = true;
    return true;
  }
  bool start(int frequency, std::string& error) override {
    state.frequency = frequency;
    if (state.start_error.empty()) return true;
    error = state.start_error;
    return false;
  }
  int wait(int timeout_ms) override {
    int left = state.budget.load();
    while (left != 0 && !state.budget.compare_exchange_weak(left, left < 0 ? left : left - 1)) {
    }
    if (left == 0) {
      Torvex::MT::sleep_us(timeout_ms * 1000ul);
      return 0;
    }
    Torvex::MT::sleep_us(1000);
    return 1;
  }
  void close() override {
    if (state.open.exchange(false)) ++state.closes;
  }

private:
  FakeTicks& state;
};

}  // namespace TestSupport
