#include "indexer/packet_queue.h"

namespace Halvern::IndexGen {

IndexPacket& PacketQueue::prepare(const Packet& packet) {
  if (count == slots.size()) grow();
  IndexPacket& record = *slots[(head + count) & mask];
  record.reset(packet);
  return record;
}

std::uint64_t PacketQueue::push() {
  ++count;
  return popped + count - 1;
}

void PacketQueue::pop_front(std::size_t n) {
  head = (head + n) & mask;
  count -= n;
  popped += n;
}

// The records move to a ring twice the size, in queue order from its
// start; they stay where they are in memory.
void PacketQueue::grow() {
  const std::size_t size = slots.empty() ? 64 : slots.size() * 2;
  std::vector<std::unique_ptr<IndexPacket>> bigger;
  bigger.reserve(size);
  for (std::size_t i = 0; i < slots.size(); ++i) bigger.push_back(std::move(slots[(head + i) & mask]));
  while (bigger.size() < size) bigger.push_back(std::make_unique<IndexPacket>());
  slots = std::move(bigger);
  head = 0;
  mask = size - 1;
}

}  // namespace Halvern::IndexGen
