#pragma once

#include <atomic>

namespace TestSupport {

// Sets a flag when the unwinding of a cancelled thread's body destroys it.
struct UnwindMark {
  std::atomic<bool>& flag;
  ~UnwindMark() { flag = true; }
};

}  // namespace TestSupport
