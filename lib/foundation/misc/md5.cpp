/*
 * Computes MD5 digests over data given in pieces of any size. update collects bytes in buffer and
 * runs transform on each full 64-byte block, which mixes it into state; final appends the padding
 * and length through update and writes state out. initialise must come before each new digest, as
 * sum does itself.
 */
#include "foundation/misc/md5.h"

#include <cstring>

#include "foundation/text/numbers.h"

namespace Torvex::Misc {

namespace {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int SHIFTS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void put_le32(unsigned char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

MD5::MD5() {
  std::memset(buffer, 0, sizeof buffer);
  initialise();
}

void MD5::initialise() {
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  bits[0] = bits[1] = 0;
}

void MD5::update(const unsigned char* data, unsigned length) {
  // Bytes waiting in buffer, worked out from the low word of the bit count: after 70 bytes it is
  // 560, and 560 / 8 mod 64 is 6.
  unsigned used = (bits[0] >> 3) & 0x3F;
  uint32_t added = static_cast<uint32_t>(length) << 3;
  bits[0] += added;
  // A sum smaller than what was added has wrapped, so one is carried into the high word.
  if (bits[0] < added) ++bits[1];
  // The three bits that the shift by 3 pushed out of added.
  bits[1] += length >> 29;

  unsigned room = 64 - used;
  unsigned i = 0;
  if (length >= room) {
    std::memcpy(buffer + used, data, room);
    transform(buffer);
    for (i = room; i + 63 < length; i += 64) transform(data + i);
    used = 0;
  }
  std::memcpy(buffer + used, data + i, length - i);
}

void MD5::final(unsigned char digest[16]) {
  unsigned char count[8];
  // Saved first, because the padding passes through update and would be counted too.
  put_le32(count, bits[0]);
  put_le32(count + 4, bits[1]);
  unsigned used = (bits[0] >> 3) & 0x3F;
  // Padding ends 8 bytes short of a block boundary and is at least one byte: used 3 gives 53,
  // while used 60 gives 60 and runs into another block.
  unsigned pad = used < 56 ? 56 - used : 120 - used;
  static const unsigned char padding[64] = {0x80};
  update(padding, pad);
  update(count, 8);
  for (int i = 0; i < 4; ++i) put_le32(digest + 4 * i, state[i]);
}

void MD5::transform(const unsigned char block[64]) {
  uint32_t x[16];
  // Assembled byte by byte as little-endian, whatever the byte order of the host.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int step = 0; step < 64; ++step) {
    int round = step / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = F(b, c, d);
        g = step;
        break;
      case 1:
        f = G(b, c, d);
        // Each round visits all 16 words in its own order; here steps 16, 17 and 18 take words 1,
        // 6 and 11.
        g = (5 * step + 1) % 16;
        break;
      case 2:
        f = H(b, c, d);
        g = (3 * step + 5) % 16;
        break;
      default:
        f = I(b, c, d);
        g = (7 * step) % 16;
        break;
    }
    uint32_t next = b + rotl(a + f + K[step] + x[g], SHIFTS[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

std::string MD5::sum(const std::string& text) {
  initialise();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Pieces of at most 64 bytes keep the length within unsigned for a text of any size.
  for (size_t done = 0; done < text.size(); done += 64) {
    size_t n = text.size() - done < 64 ? text.size() - done : 64;
    update(p + done, static_cast<unsigned>(n));
  }
  unsigned char digest[16];
  final(digest);
  return Text::bytes_to_hex(digest, sizeof digest);
}

}  // namespace Torvex::Misc
