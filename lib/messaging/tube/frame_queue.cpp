#include "messaging/tube/frame_queue.h"

#include "messaging/tube/deadline.h"

namespace Torvex::Tube {

void FrameQueue::put(const Message& message) {
  MT::Mutex::Lock lock(mutex);
  items.push_back(message);
  added.signal();
}

bool FrameQueue::put_bounded(const Message& message, std::size_t limit, double seconds,
                             const std::function<bool()>& keep_waiting) {
  const Deadline deadline(seconds);
  MT::Mutex::Lock lock(mutex);
  while (items.size() > limit) {
    if (!keep_waiting()) return false;
    const unsigned long left = deadline.left_us();
    if (left == 0) return false;
    taken.wait_for(mutex, left);
  }
  items.push_back(message);
  added.signal();
  return true;
}

Message FrameQueue::pop() {
  if (items.empty()) return Message();  // closed: a marker
  Message message = std::move(items.front());
  items.pop_front();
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
