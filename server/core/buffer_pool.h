#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/mt/mutex.h"

namespace Halvern::Streamer {

// Stream read buffers of one size, mapped from the system and kept for reuse
// up to a cap. A reused block is already in memory, so a new stream does not
// fault its buffers in again; a block given back beyond the cap is unmapped
// at once, so ended streams leave no freed memory in the allocator.
// Blocks are page-aligned and filled in (faulted) on the thread that maps
// them, which is the thread that starts the stream.
// Threads: any; mutex guards idle.
class BufferPool {
public:
  // size: bytes of each block; cap: idle blocks kept for reuse.
  BufferPool(std::uint64_t size, std::size_t cap);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An idle block, else a new mapping; null (and a logged line) when the
  // system has no memory for it.
  std::uint8_t* take();
  // Back to the pool, or to the system when the pool holds its cap.
  void give(std::uint8_t* block);

  std::uint64_t get_block_size() const { return block_size; }
  std::size_t get_cap() const { return cap; }
  std::size_t get_idle();

  // A private anonymous mapping of at least bytes, faulted in; null on failure.
  static std::uint8_t* map(std::uint64_t bytes);
  static void unmap(std::uint8_t* block, std::uint64_t bytes);

private:
  const std::uint64_t block_size;
  const std::size_t cap;
  Torvex::MT::Mutex mutex;
  std::vector<std::uint8_t*> idle;  // reserved to cap: give allocates nothing
};

}  // namespace Halvern::Streamer
