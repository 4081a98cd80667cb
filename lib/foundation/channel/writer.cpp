/*
 * Builds typed, padding and string writes on the one virtual basic_write, which takes all the
 * bytes or throws, so nothing here handles short writes. Integers of up to 32 bits are split by
 * shifts into a stack buffer and go out in one call; the 64-bit and double forms take two.
 */
#include "foundation/channel/writer.h"

#include <bit>
#include <cstring>

namespace Torvex::Channel {

namespace {

constexpr uint8_t zeros[256] = {};

template <size_t N>
void write_nbo(Writer& w, uint64_t value) {
  uint8_t b[N];
  // Filled from the last byte back: 0x0102 with N 2 gives 01 02. Bits above N bytes are dropped.
  for (size_t i = N; i-- > 0; value >>= 8) b[i] = static_cast<uint8_t>(value);
  w.basic_write(b, N);
}

template <size_t N>
void write_le(Writer& w, uint64_t value) {
  uint8_t b[N];
  for (size_t i = 0; i < N; ++i, value >>= 8) b[i] = static_cast<uint8_t>(value);
  w.basic_write(b, N);
}

}  // namespace

void Writer::skip(size_t n) {
  while (n) {
    // 300 bytes go out as 256 and then 44.
    size_t piece = n < sizeof zeros ? n : sizeof zeros;
    basic_write(zeros, piece);
    n -= piece;
  }
}

void Writer::rewind(size_t) { throw Error(Error::Code::FAILED, "Can't rewind"); }

void Writer::write_byte(unsigned value) {
  // Keeps the low eight bits: 0x1FF writes 0xFF.
  uint8_t b = static_cast<uint8_t>(value);
  basic_write(&b, 1);
}

void Writer::write(const std::string& s) { basic_write(s.data(), s.size()); }
void Writer::write(const char* s) { basic_write(s, std::strlen(s)); }

void Writer::write_nbo_16(uint32_t value) { write_nbo<2>(*this, value); }
void Writer::write_nbo_24(uint32_t value) { write_nbo<3>(*this, value); }
void Writer::write_nbo_32(uint32_t value) { write_nbo<4>(*this, value); }
void Writer::write_le_16(uint32_t value) { write_le<2>(*this, value); }
void Writer::write_le_24(uint32_t value) { write_le<3>(*this, value); }
void Writer::write_le_32(uint32_t value) { write_le<4>(*this, value); }

void Writer::write_nbo_64(uint64_t value) {
  write_nbo_32(static_cast<uint32_t>(value >> 32));
  write_nbo_32(static_cast<uint32_t>(value));
}

void Writer::write_le_64(uint64_t value) {
  // Low half first; if the second write throws, these four bytes are already out.
  write_le_32(static_cast<uint32_t>(value));
  write_le_32(static_cast<uint32_t>(value >> 32));
}

void Writer::write_nbo_double(double value) { write_nbo_64(std::bit_cast<uint64_t>(value)); }
void Writer::write_le_double(double value) { write_le_64(std::bit_cast<uint64_t>(value)); }

void Writer::align(size_t n) {
  if (n <= 1) return;
  // Offset 5 with n 4 leaves 1 over, so 3 zero bytes follow.
  size_t over = static_cast<size_t>(offset % n);
  if (over) skip(n - over);
}

}  // namespace Torvex::Channel
