#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "messaging/tube/message.h"

namespace Torvex::Tube {

// The first-in-first-out queue between a framed client's threads and its
// callers. Once closed, a take from the empty queue gives a marker (tag 0)
// at once instead of blocking.
// Thread contract: any thread. Lock: `mutex` guards `items` and `closed`;
// keep_waiting predicates run under it and must take no lock of their own.
class FrameQueue {
public:
  void put(const Message& message);
  // Appends unless more than limit entries wait; then waits for room while
  // keep_waiting() holds, at most seconds. False when the message was not
  // appended.
  bool put_bounded(const Message& message, std::size_t limit, double seconds,
                   const std::function<bool()>& keep_waiting);
  // Blocks until an entry is there (or the queue is closed and empty).
  Message take();
  // As take, for at most seconds; false on time-out.
  bool take_for(Message& message, double seconds);
  bool poll();
  std::size_t size();
  void close();
  // Makes waiting writers look at their keep_waiting again.
  void wake();

private:
  MT::Mutex mutex;
  MT::CondVar added;  // an entry was put, or the queue closed
  MT::CondVar taken;  // room may have appeared, or conditions changed
  std::deque<Message> items;
  bool closed = false;

  Message pop();
};

}  // namespace Torvex::Tube
