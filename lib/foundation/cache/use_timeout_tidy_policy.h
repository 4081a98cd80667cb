#pragma once

#include <atomic>

#include "foundation/cache/tidy_policy.h"

namespace Torvex::Cache {

// Keeps entries idle for less than `timeout` seconds; 0 keeps everything.
// The time-out may be changed from any thread.
template <class ID, class T>
class UseTimeoutTidyPolicy : public TidyPolicy<ID, T> {
public:
  explicit UseTimeoutTidyPolicy(int timeout_ = 0) : timeout(timeout_) {}
  bool check(const ID&, time_t idle) const override {
    int t = timeout;
    return t == 0 || idle < t;
  }
  void set_timeout(int seconds) { timeout = seconds; }
  int get_timeout() const { return timeout; }

private:
  std::atomic<int> timeout;
};

}  // namespace Torvex::Cache
