/*
 * Lends out memory blocks of one size, taking the most recently returned idle block before mapping
 * a new one. The mutex covers only the idle list: mapping and unmapping run outside it, so a slow
 * system call does not hold up other threads.
 */
#include "core/buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/log/stream.h"

namespace Halvern::Streamer {

BufferPool::BufferPool(std::uint64_t size, std::size_t keep) : block_size(size), cap(keep) { idle.reserve(cap); }

BufferPool::~BufferPool() {
  // Only idle blocks are unmapped here; a block still lent out must come back before the pool is
  // destroyed.
  for (std::uint8_t* block : idle) unmap(block, block_size);
}

std::uint8_t* BufferPool::take() {
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    if (!idle.empty()) {
      std::uint8_t* block = idle.back();
      idle.pop_back();
      return block;
    }
  }
  return map(block_size);
}

void BufferPool::give(std::uint8_t* block) {
  if (!block) return;
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    // With a cap of 2 and two blocks idle, a third falls through to unmap.
    if (idle.size() < cap) {
      idle.push_back(block);
      return;
    }
  }
  unmap(block, block_size);
}

std::size_t BufferPool::get_idle() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return idle.size();
}

std::uint8_t* BufferPool::map(std::uint64_t bytes) {
  // A mapping is never empty; unmap rounds the same way.
  bytes = std::max<std::uint64_t>(bytes, 1);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) {
    // Saved first, because logging may itself change errno.
    const int error = errno;
    Torvex::Log::Error log;
    log << "Can't map a stream buffer of " << bytes << " bytes: " << std::strerror(error) << std::endl;
    return nullptr;
  }
  return static_cast<std::uint8_t*>(p);
}

void BufferPool::unmap(std::uint8_t* block, std::uint64_t bytes) {
  if (block) ::munmap(block, std::max<std::uint64_t>(bytes, 1));
}

}  // namespace Halvern::Streamer
