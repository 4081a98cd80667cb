/*
 * Builds exact-length, typed and skipping reads on the one virtual basic_read, which may deliver
 * fewer bytes than asked. Fixed-width integers are read into a small stack buffer and assembled by
 * shifts, so the host's byte order does not matter; the 64-bit and double reads are composed from
 * narrower ones. Nothing here changes offset: that is left to basic_read, and align relies on it.
 */
#include "foundation/channel/reader.h"

#include <bit>

namespace Torvex::Channel {

namespace {

template <size_t N>
uint64_t from_nbo(const uint8_t (&b)[N]) {
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) v = v << 8 | b[i];
  return v;
}

template <size_t N>
uint64_t from_le(const uint8_t (&b)[N]) {
  uint64_t v = 0;
  // Runs from the last byte down to index 0: bytes 01 02 give 0x02, then 0x0201.
  for (size_t i = N; i-- > 0;) v = v << 8 | b[i];
  return v;
}

// Through a stack buffer of the exact width: typed reads never allocate.
template <size_t N>
uint64_t read_nbo(Reader& r) {
  uint8_t b[N];
  r.read(b, N);
  return from_nbo(b);
}

template <size_t N>
uint64_t read_le(Reader& r) {
  uint8_t b[N];
  r.read(b, N);
  return from_le(b);
}

}  // namespace

void Reader::skip(size_t n) { read(nullptr, n); }

void Reader::rewind(size_t) { throw Error(Error::Code::FAILED, "Can't rewind"); }

void Reader::read(void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count) {
    size_t got = basic_read(p, count);
    if (!got) throw Error(Error::Code::END_OF_DATA, "EOF");
    count -= got;
    // A null buf stays null, so that the following calls discard too.
    if (p) p += got;
  }
}

bool Reader::try_read(void* buf, size_t count) {
  // A zero count delivers 0 bytes, which the test below would take for the end of the data.
  if (!count) return true;
  size_t got = basic_read(buf, count);
  if (!got) return false;
  // The first bytes have arrived, so an end from here on throws.
  read(buf ? static_cast<uint8_t*>(buf) + got : nullptr, count - got);
  return true;
}

void Reader::read(std::string& s, size_t count) {
  char piece[1024];
  while (count) {
    // At most 1024 bytes at a time, so s grows with the data that arrives and not with a count
    // that may be far too large.
    size_t got = basic_read(piece, count < sizeof piece ? count : sizeof piece);
    if (!got) throw Error(Error::Code::END_OF_DATA, "EOF in string");
    s.append(piece, got);
    count -= got;
  }
}

uint8_t Reader::read_byte() {
  uint8_t b[1];
  read(b, 1);
  return b[0];
}

uint16_t Reader::read_nbo_16() { return static_cast<uint16_t>(read_nbo<2>(*this)); }
uint32_t Reader::read_nbo_24() { return static_cast<uint32_t>(read_nbo<3>(*this)); }
uint32_t Reader::read_nbo_32() { return static_cast<uint32_t>(read_nbo<4>(*this)); }
uint16_t Reader::read_le_16() { return static_cast<uint16_t>(read_le<2>(*this)); }
uint32_t Reader::read_le_24() { return static_cast<uint32_t>(read_le<3>(*this)); }
uint32_t Reader::read_le_32() { return static_cast<uint32_t>(read_le<4>(*this)); }

uint64_t Reader::read_nbo_64() {
  // Read in a statement of its own: the operands of | have no fixed order, so two reads in one
  // expression could swap the halves.
  uint64_t high = read_nbo_32();
  return high << 32 | read_nbo_32();
}

uint64_t Reader::read_le_64() {
  uint64_t low = read_le_32();
  return uint64_t(read_le_32()) << 32 | low;
}

double Reader::read_nbo_double() { return std::bit_cast<double>(read_nbo_64()); }
double Reader::read_le_double() { return std::bit_cast<double>(read_le_64()); }

bool Reader::try_read_nbo_32(uint32_t& value) {
  uint8_t b[4];
  if (!try_read(b, 4)) return false;
  value = static_cast<uint32_t>(from_nbo(b));
  return true;
}

bool Reader::try_read_le_32(uint32_t& value) {
  uint8_t b[4];
  if (!try_read(b, 4)) return false;
  value = static_cast<uint32_t>(from_le(b));
  return true;
}

void Reader::align(size_t n) {
  if (n <= 1) return;
  // Offset 10 with n 8 leaves 2 over and skips 6; an exact multiple skips nothing.
  size_t over = static_cast<size_t>(offset % n);
  if (over) skip(n - over);
}

}  // namespace Torvex::Channel
