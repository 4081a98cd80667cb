#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "indexer/index_packet.h"

namespace Halvern::IndexGen {

// The frame queue: video packet records in a ring. A record keeps its
// address for as long as it is queued, since the parser holds pointers to
// queued records; a record that leaves the queue is reused for a later
// packet, so that queueing allocates nothing once the ring is big enough.
// Every record pushed has a sequence number, counting from 0.
// Thread contract: the indexer's one thread.
class PacketQueue {
public:
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The i-th queued record from the front.
  IndexPacket& operator[](std::size_t i) { return *slots[(head + i) & mask]; }
  IndexPacket& front() { return (*this)[0]; }
  // The sequence number of the front record (of the next one to be pushed
  // while the queue is empty).
  std::uint64_t front_sequence() const { return popped; }

  // The record after the last queued one, reset from `packet`; it joins the
  // queue with push.
  IndexPacket& prepare(const Packet& packet);
  // Queues the prepared record; its sequence number.
  std::uint64_t push();
  void pop_front() { pop_front(1); }
  // Removes the first n records (at most size()).
  void pop_front(std::size_t n);

private:
  void grow();

  std::vector<std::unique_ptr<IndexPacket>> slots;  // a power of two of them
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t mask = 0;
  std::uint64_t popped = 0;
};

}  // namespace Halvern::IndexGen
