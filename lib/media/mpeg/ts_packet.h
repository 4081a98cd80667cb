#pragma once

#include <cstdint>

namespace Torvex::MPEG {

// The header and adaptation-field flags of one 188-byte transport-stream
// packet. Read and written by TSReader and TSWriter; times are seconds.
struct TSPacket {
  static constexpr int SIZE = 188;
  static constexpr int PAYLOAD_SIZE = 184;
  static constexpr std::uint8_t SYNC_BYTE = 0x47;
  static constexpr std::uint16_t MAX_PID = 0x1FFF;

  std::uint16_t pid = 0;
  bool payload_unit_start = false;
  bool discontinuity = false;
  bool random_access = false;
  int scrambling = 0;
  double pcr = -1.0;  // negative: none
  // As read. TSWriter takes the counter from its own argument instead.
  int continuity_counter = 0;
};

}  // namespace Torvex::MPEG
