/*
 * Gets a buffer's memory from a mapping of its own or from a pool, and returns it the same way;
 * the shared pointer keeps the pool alive until then.
 */
#include "core/read_buffer.h"

#include <new>

#include "core/buffer_pool.h"

namespace Halvern::Streamer {

ReadBuffer::ReadBuffer(std::uint64_t size) : data(BufferPool::map(capacity_for(size))), capacity(capacity_for(size)) {
  if (!data) throw std::bad_alloc();
}

// Members are initialised in declaration order, so the pool is used before it is moved from.
ReadBuffer::ReadBuffer(std::shared_ptr<BufferPool> from)
    : data(from->take()), capacity(from->get_block_size()), pool(std::move(from)) {
  if (!data) throw std::bad_alloc();
}

ReadBuffer::~ReadBuffer() {
  if (pool)
    pool->give(data);
  else
    BufferPool::unmap(data, capacity);
}

void ReadBuffer::reset() {
  fill = 0;
  length = 0;
  position = 0;
  full = false;
  segments.reset();
}

}  // namespace Halvern::Streamer
