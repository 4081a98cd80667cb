/*
 * Hands ids from many pushers to one popper through a ring of cells, each guarded by its sequence
 * number. A pusher claims a position by advancing tail, writes the id, then publishes it through
 * the sequence; pop follows in position order.
 */
#include "core/service_queue.h"

#include <bit>

namespace Halvern::Streamer {

ServiceQueue::ServiceQueue(std::size_t capacity)
    : cells(std::make_unique<Cell[]>(std::bit_ceil(std::max<std::size_t>(capacity, 2)))),
      mask(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1) {
  // With four cells, cell 0 starts at 0, becomes 1 when pushed and 4 when popped, ready for
  // position 4.
  for (std::size_t i = 0; i <= mask; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
}

bool ServiceQueue::push(std::uint64_t id) {
  std::size_t position = tail.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells[position & mask];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
    if (lead == 0) {
      if (tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        cell.id = id;
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (lead < 0) {
      // Not yet popped since the last round: full.
      return false;
    } else {
      position = tail.load(std::memory_order_relaxed);
    }
  }
}

bool ServiceQueue::pop(std::uint64_t& id) {
  Cell& cell = cells[head & mask];
  // A position claimed but not yet published also reads as empty, even if later ones are filled.
  if (cell.sequence.load(std::memory_order_acquire) != head + 1) return false;
  id = cell.id;
  // Free for the push one round on.
  cell.sequence.store(head + mask + 1, std::memory_order_release);
  ++head;
  return true;
}

}  // namespace Halvern::Streamer
