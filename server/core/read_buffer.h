#pragma once

#include <cstdint>
#include <memory>

#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {

class BufferPool;

// One read buffer of a stream. The area at data is page-aligned and sized in
// multiples of 512 so that direct reads can fill it. Its memory is a mapping
// of its own, or a block of its group's pool, which it gives back.
// Throws std::bad_alloc when the system has no memory for it.
struct ReadBuffer {
  static constexpr std::uint64_t ALIGNMENT = 512;
  // Segments of one buffer that the stream sends: it seals a buffer that
  // holds as many, and a read that adds more than fit loses the rest.
  static constexpr std::uint32_t MAX_PIECES = 256;

  explicit ReadBuffer(std::uint64_t size);
  explicit ReadBuffer(std::shared_ptr<BufferPool> pool);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Back to empty: no payload, nothing filled, not full.
  void reset();
  std::uint64_t get_free() const { return capacity - fill; }

  std::uint8_t* data = nullptr;  // the area
  std::uint64_t capacity = 0;    // size rounded up to a multiple of 512
  std::uint64_t fill = 0;        // bytes of the area used, a multiple of 512
  std::uint64_t length = 0;      // payload bytes not yet sent
  std::uint64_t position = 0;    // file offset of the first payload byte
  double npt = 0.0;              // NPT at which the buffer's playlist item begins
  bool full = false;
  Torvex::Misc::SegmentBuffer segments{64};

  // The capacity a buffer of `size` bytes gets.
  static std::uint64_t capacity_for(std::uint64_t size) { return (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

private:
  std::shared_ptr<BufferPool> pool;  // null: data is a mapping of its own
};

}  // namespace Halvern::Streamer
