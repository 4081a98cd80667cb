#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Halvern::Streamer {

// Ids of the streams that want the main thread's service pass (events to
// apply, spent buffers to refill, an end or a failure to report), so that
// a pass visits those rather than every stream of the table.
// Bounded, without a lock and without allocating: a stream thread pushes
// from its send path. A push into a full queue fails; the pusher then
// makes the main thread walk every stream once.
// Thread contract: push from any thread; pop from one thread (the main
// thread).
class ServiceQueue {
public:
  // Room for `capacity` ids, rounded up to a power of two.
  explicit ServiceQueue(std::size_t capacity);
  ServiceQueue(const ServiceQueue&) = delete;
  ServiceQueue& operator=(const ServiceQueue&) = delete;

  // False when the queue is full: nothing was added.
  bool push(std::uint64_t id);
  // False when the queue is empty.
  bool pop(std::uint64_t& id);

private:
  // A cell's sequence tells whose turn it is: equal to a push position, it
  // is free for that push; one past it, it holds that push's id.
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    std::uint64_t id = 0;
  };

  std::unique_ptr<Cell[]> cells;
  const std::size_t mask;
  alignas(64) std::atomic<std::size_t> tail{0};  // next push position
  alignas(64) std::size_t head = 0;              // next pop position
};

}  // namespace Halvern::Streamer
