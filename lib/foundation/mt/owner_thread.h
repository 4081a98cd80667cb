#pragma once

#include <atomic>
#include <thread>

namespace Torvex::MT {

// Checks a thread contract that a header states ("stream thread only"):
// the first thread that calls a checked operation owns the object, unless
// an owner was bound before, and a call from any other thread aborts the
// process with a line that names the operation. Only debug builds check;
// with NDEBUG a check does nothing, so it may sit on a per-packet path.
// Thread contract: `check` from any thread (that is its point); `bind` and
// `release` by whoever hands the object to another thread, while no checked
// operation runs.
class OwnerThread {
public:
  static constexpr bool CHECKED =
#ifdef NDEBUG
      false;
#else
      true;
#endif

  void check(const char* operation) const {
    if constexpr (CHECKED) {
      const std::thread::id me = std::this_thread::get_id();
      std::thread::id seen = owner.load(std::memory_order_relaxed);
      if (seen == me) return;
      if (seen == std::thread::id() && owner.compare_exchange_strong(seen, me, std::memory_order_relaxed)) return;
      broken(operation);
    } else {
      (void)operation;
    }
  }

  // The calling thread owns the object from now on.
  void bind() { owner.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  // The next thread that calls a checked operation owns the object.
  void release() { owner.store(std::thread::id(), std::memory_order_relaxed); }

private:
  [[noreturn]] static void broken(const char* operation);

  mutable std::atomic<std::thread::id> owner{};
};

}  // namespace Torvex::MT
