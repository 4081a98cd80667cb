#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Torvex::Misc {

// Table-driven 32-bit CRC. CRC(0, false, false) is the CRC-32/MPEG-2 that
// transport-stream table sections carry.
// Thread contract: read-only after construction; calculate may run on any
// number of threads at once.
class CRC {
public:
  static constexpr uint32_t CRC32 = 0;
  static constexpr uint32_t CRC32C = 1;  // Castagnoli

  // algorithm: CRC32C, any other value CRC-32. reflected: least significant
  // bit first. complement: the result is inverted before it is returned.
  CRC(uint32_t algorithm = CRC32, bool reflected = false, bool complement = false);

  uint32_t calculate(const unsigned char* data, size_t length) const;
  uint32_t calculate(const std::string& data) const;

private:
  uint32_t table[256];
  uint32_t algorithm;
  bool reflected;
  bool complement;
};

}  // namespace Torvex::Misc
