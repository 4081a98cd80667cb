#include "core/read_buffer.h"

namespace Halvern::Streamer {

ReadBuffer::ReadBuffer(std::uint64_t size)
    : raw(new std::uint8_t[size + 1024]),
      capacity((size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT) {
  auto address = reinterpret_cast<std::uintptr_t>(raw);
  data = raw + (ALIGNMENT - address % ALIGNMENT) % ALIGNMENT;
}

ReadBuffer::~ReadBuffer() { delete[] raw; }

void ReadBuffer::reset() {
  fill = 0;
  length = 0;
  position = 0;
  full = false;
  segments.reset();
}

}  // namespace Halvern::Streamer
