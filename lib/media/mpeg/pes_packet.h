#pragma once

#include <cstdint>

namespace Torvex::MPEG {

// The header of a PES packet. Read and written by PESReader and PESWriter;
// times are seconds.
struct PESPacket {
  enum class Type { VIDEO, AUDIO, OTHER };

  // Video: the low 4 bits of the stream id (0xE0-0xEF); audio: the low 5
  // bits (0xC0-0xDF); any other stream: the whole id.
  std::uint8_t stream_number = 0;
  Type type = Type::VIDEO;
  int scrambling = 0;
  bool data_alignment = false;
  double pts = -1.0;  // negative: none
  double dts = -1.0;  // negative: none
  // Header bytes after the time stamps; written as 0xFF.
  int stuffing_length = 0;
};

}  // namespace Torvex::MPEG
