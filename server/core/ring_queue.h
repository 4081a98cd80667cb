#pragma once

#include <atomic>
#include <vector>

namespace Halvern::Streamer {

// Fixed ring between one producer (the input's read on the main thread) and
// one consumer (the stream thread's pacing), with no lock. The producer moves
// only write and the consumer only read; an entry is published by the release
// store of write after it is written, and a slot is handed back by the
// release store of read after it is taken. Holds capacity - 1 entries.
template <typename Entry>
class RingQueue {
public:
  explicit RingQueue(int size) : entries(size + 1), capacity(size + 1) {}
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // Producer side. False (and nothing stored) when the ring is full.
  bool push(const Entry& entry) {
    int w = write.load(std::memory_order_relaxed);
    int next = (w + 1) % capacity;
    if (next == read.load(std::memory_order_acquire)) return false;
    entries[w] = entry;
    write.store(next, std::memory_order_release);
    return true;
  }

  bool full() const {
    return (write.load(std::memory_order_relaxed) + 1) % capacity == read.load(std::memory_order_acquire);
  }

  // Consumer side. The oldest entry, or null when the ring is empty; valid
  // until pop.
  const Entry* front() const {
    int r = read.load(std::memory_order_relaxed);
    if (r == write.load(std::memory_order_acquire)) return nullptr;
    return &entries[r];
  }

  // Consumer side. The entry k places after the oldest, or null when there
  // are not that many; valid until pop.
  const Entry* peek(int k) const {
    const int r = read.load(std::memory_order_relaxed);
    if (k < 0 || k >= size()) return nullptr;
    return &entries[(r + k) % capacity];
  }

  void pop() {
    int r = read.load(std::memory_order_relaxed);
    if (r == write.load(std::memory_order_acquire)) return;
    read.store((r + 1) % capacity, std::memory_order_release);
  }

  bool empty() const { return read.load(std::memory_order_relaxed) == write.load(std::memory_order_acquire); }

  // Producer side, while the consumer takes nothing: drops the newest
  // entries for as long as `stale` holds for them.
  template <typename Stale>
  void drop_newest_while(Stale stale) {
    const int r = read.load(std::memory_order_acquire);
    int w = write.load(std::memory_order_relaxed);
    while (w != r) {
      const int before = (w + capacity - 1) % capacity;
      if (!stale(entries[before])) break;
      w = before;
    }
    write.store(w, std::memory_order_release);
  }
  // Consumer side: drops every published entry.
  void clear() { read.store(write.load(std::memory_order_acquire), std::memory_order_release); }

  int size() const {
    int n = write.load(std::memory_order_acquire) - read.load(std::memory_order_acquire);
    return n < 0 ? n + capacity : n;
  }

  std::vector<Entry> entries;
  const int capacity;
  std::atomic<int> write{0};  // next slot to fill
  std::atomic<int> read{0};   // next slot to take
};

}  // namespace Halvern::Streamer
