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
//
// Memory: with a byte bound, the frames it holds never count for more than
// that many bytes (see cost). A frame that would pass the bound is refused,
// and so is every frame after it until the queue has drained to half the
// bound, so that refusals come in runs rather than one for each frame taken.
//
// Thread contract: any thread. Lock: `mutex` guards every field; the
// predicates of put_bounded run under it and must take no lock of their own.
class FrameQueue {
public:
  // What a queued frame counts for besides its data: the entry and the data's
  // own allocation.
  static constexpr std::size_t ENTRY_COST = 64;
  static std::size_t cost(const Message& message) { return message.data.size() + ENTRY_COST; }

  enum class Put { QUEUED, FULL, OVER_BOUND };

  // byte_bound 0: unbounded.
  explicit FrameQueue(std::size_t byte_bound = 0) : bound(byte_bound) {}

  void put(Message message);
  // Appends the message if it finds room: no more than `frames` entries wait
  // (more only while beyond() holds) and it fits the byte bound. Otherwise
  // it waits for room as long as wait_more() gives seconds to wait (0: no
  // longer), asking again at least that often, and ends FULL or OVER_BOUND.
  Put put_bounded(Message message, std::size_t frames, const std::function<bool()>& beyond,
                  const std::function<double()>& wait_more);
  // Blocks until an entry is there (or the queue is closed and empty).
  Message take();
  // As take, for at most seconds; false on time-out.
  bool take_for(Message& message, double seconds);
  bool poll();
  std::size_t size();
  // What the queued frames count for (see cost).
  std::size_t bytes();
  // Whether frames are refused until the queue has drained to half its bound.
  bool over_bound();
  void close();
  // Makes waiting writers look at their predicates again.
  void wake();

private:
  const std::size_t bound;
  MT::Mutex mutex;
  MT::CondVar added;  // an entry was put, or the queue closed
  MT::CondVar taken;  // room may have appeared, or conditions changed
  std::deque<Message> items;
  std::size_t held = 0;   // the items' cost
  bool refusing = false;  // the bound was met and half of it has not drained yet
  bool closed = false;

  Message pop();
  void push(Message message);
  bool fits(std::size_t frame_cost);
};

}  // namespace Torvex::Tube
