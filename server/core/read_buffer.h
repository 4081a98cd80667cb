#pragma once

#include <cstdint>

#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {

// One read buffer of a stream. The area at data is 512-byte aligned and sized
// in multiples of 512 so that direct reads can fill it.
struct ReadBuffer {
  static constexpr std::uint64_t ALIGNMENT = 512;

  explicit ReadBuffer(std::uint64_t size);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Back to empty: no payload, nothing filled, not full.
  void reset();
  std::uint64_t get_free() const { return capacity - fill; }

  std::uint8_t* raw = nullptr;   // size + 1024 bytes
  std::uint8_t* data = nullptr;  // raw rounded up to the next multiple of 512
  std::uint64_t capacity = 0;    // size rounded up to a multiple of 512
  std::uint64_t fill = 0;        // bytes of the area used, a multiple of 512
  std::uint64_t length = 0;      // payload bytes not yet sent
  std::uint64_t position = 0;    // file offset of the first payload byte
  double npt = 0.0;              // NPT at which the buffer's playlist item begins
  bool full = false;
  Torvex::Misc::SegmentBuffer segments{64};
};

}  // namespace Halvern::Streamer
