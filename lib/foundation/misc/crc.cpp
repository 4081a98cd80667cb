/*
 * Computes 32-bit CRCs a byte at a time from a 256-entry table that the constructor fills for the
 * chosen polynomial and bit order. calculate must shift in the same direction as the table was
 * built, so both branch on reflected.
 */
#include "foundation/misc/crc.h"

namespace Torvex::Misc {

CRC::CRC(uint32_t algorithm_, bool reflected_, bool complement_)
    : algorithm(algorithm_), reflected(reflected_), complement(complement_) {
  uint32_t poly = algorithm == CRC32C ? (reflected ? 0x82F63B78 : 0x1EDC6F41) : (reflected ? 0xEDB88320 : 0x04C11DB7);
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t x;
    if (reflected) {
      x = i;
      for (int bit = 0; bit < 8; ++bit) x = x & 1 ? (x >> 1) ^ poly : x >> 1;
    } else {
      x = i << 24;
      for (int bit = 0; bit < 8; ++bit) x = x & 0x80000000u ? (x << 1) ^ poly : x << 1;
    }
    table[i] = x;
  }
}

uint32_t CRC::calculate(const unsigned char* data, size_t length) const {
  // Empty data returns this start value, or 0 with complement set.
  uint32_t r = 0xFFFFFFFF;
  if (reflected) {
    for (size_t i = 0; i < length; ++i) r = (r >> 8) ^ table[(data[i] ^ r) & 0xFF];
  } else {
    for (size_t i = 0; i < length; ++i) r = (r << 8) ^ table[data[i] ^ (r >> 24)];
  }
  return complement ? ~r : r;
}

uint32_t CRC::calculate(const std::string& data) const {
  return calculate(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace Torvex::Misc
