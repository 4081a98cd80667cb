#pragma once

#include <atomic>

#include "foundation/mt/condition.h"

namespace Halvern::Streamer {

// What the worker of a connection waits on while a stream writes into that
// connection. The worker makes it, hangs it on its table entry under the
// controller's lock and destroys it after it has taken that lock once more
// on waking, so whoever finishes it (under the same lock) is done with it.
//
// Thread contract: finish() from any thread, wait() from the worker that
// owns the waiter. The first finish() decides how the wait ended.
class ConnectionWaiter {
public:
  enum class End {
    NONE,    // still running
    ENDED,   // the stream sent all of its data, final chunk included
    BROKEN,  // failed, stopped by someone else, reaped or shut down: the
             // body on the connection may be cut short
  };

  // wake_fd, when not -1, is an eventfd that finish() also raises, for a
  // worker that waits in poll() rather than on the condition.
  explicit ConnectionWaiter(int wake_fd = -1) : wake(wake_fd) {}
  ConnectionWaiter(const ConnectionWaiter&) = delete;
  ConnectionWaiter& operator=(const ConnectionWaiter&) = delete;

  void finish(End how);
  End wait();
  End end() const { return how.load(); }

private:
  Torvex::MT::Condition done;
  std::atomic<End> how{End::NONE};
  const int wake;
};

}  // namespace Halvern::Streamer
