/*
 * Blocks the calling thread while rechecking a condition against a steady-clock deadline.
 */
#include "support/wait.h"

#include <chrono>
#include <thread>

namespace TestSupport {

bool wait_until(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the deadline, so zero seconds still gives it one try.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace TestSupport
