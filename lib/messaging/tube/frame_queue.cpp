/*
 * Passes messages between threads: writers append under the mutex, and takers sleep until there is
 * an entry or the queue is closed. put_bounded asks again after each wake whether its frame fits,
 * while put appends without asking. Closing ends the wait of takers but discards nothing, so
 * entries already queued still come out before the markers.
 */
#include "messaging/tube/frame_queue.h"

#include "messaging/tube/deadline.h"

namespace Torvex::Tube {

void FrameQueue::push(Message message) {
  // The cost is read before the move, which may leave the message's data empty.
  held += cost(message);
  items.push_back(std::move(message));
  added.signal();
}

void FrameQueue::put(Message message) {
  MT::Mutex::Lock lock(mutex);
  push(std::move(message));
}

bool FrameQueue::fits(std::size_t frame_cost) {
  if (bound == 0) return true;
  // With a bound of 1000 and 900 held, a frame costing 164 starts the refusal; one costing 64
  // would fit, yet is refused until held is 500 or less.
  if (refusing && held > bound / 2) return false;
  refusing = held + frame_cost > bound;
  return !refusing;
}

FrameQueue::Put FrameQueue::put_bounded(Message message, std::size_t frames, const std::function<bool()>& beyond,
                                        const std::function<double()>& wait_more) {
  const std::size_t frame_cost = cost(message);
  MT::Mutex::Lock lock(mutex);
  for (;;) {
    const bool in_bound = fits(frame_cost);
    if (in_bound && (items.size() <= frames || beyond())) {
      push(std::move(message));
      return Put::QUEUED;
    }
    const double seconds = wait_more();
    if (seconds <= 0) return in_bound ? Put::FULL : Put::OVER_BOUND;
    // The added microsecond keeps a tiny wait from rounding down to zero.
    taken.wait_for(mutex, static_cast<unsigned long>(seconds * 1e6) + 1);
  }
}

Message FrameQueue::pop() {
  if (items.empty()) return Message();  // closed: a marker
  Message message = std::move(items.front());
  items.pop_front();
  held -= cost(message);
  if (refusing && held <= bound / 2) refusing = false;
  // Waiting writers differ in cost and limits, so all of them are woken to ask again.
  taken.broadcast();
  return message;
}

Message FrameQueue::take() {
  MT::Mutex::Lock lock(mutex);
  while (items.empty() && !closed) added.wait(mutex);
  return pop();
}

bool FrameQueue::take_for(Message& message, double seconds) {
  const Deadline deadline(seconds);
  MT::Mutex::Lock lock(mutex);
  while (items.empty() && !closed) {
    const unsigned long left = deadline.left_us();
    if (left == 0) return false;
    added.wait_for(mutex, left);
  }
  message = pop();
  return true;
}

bool FrameQueue::poll() {
  MT::Mutex::Lock lock(mutex);
  return !items.empty();
}

std::size_t FrameQueue::size() {
  MT::Mutex::Lock lock(mutex);
  return items.size();
}

std::size_t FrameQueue::bytes() {
  MT::Mutex::Lock lock(mutex);
  return held;
}

bool FrameQueue::over_bound() {
  MT::Mutex::Lock lock(mutex);
  return refusing;
}

void FrameQueue::close() {
  MT::Mutex::Lock lock(mutex);
  closed = true;
  added.broadcast();
  taken.broadcast();
}

void FrameQueue::wake() {
  MT::Mutex::Lock lock(mutex);
  taken.broadcast();
}

}  // namespace Torvex::Tube
