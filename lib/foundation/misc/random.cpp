/*
 * Produces pseudo-random bytes from two state words, z and w. The other generate methods draw
 * their bytes through generate_binary, which takes the mutex, reseeds when due and advances both
 * words once per byte.
 */
#include "foundation/misc/random.h"

#include <vector>

#include "foundation/misc/secure_random.h"
#include "foundation/text/numbers.h"

namespace Torvex::Misc {

Random& Random::shared() {
  static Random instance;
  return instance;
}

void Random::seed(uint32_t& z_, uint32_t& w_) {
  uint32_t words[2];
  secure_random(words, sizeof words);
  z_ = words[0];
  w_ = words[1];
}

void Random::generate_binary(unsigned char* buf, int n) {
  std::lock_guard<std::mutex> lock(mutex);
  uint32_t c = count++;
  if (c % 67 == 0) seed(z, w);
  for (int i = 0; i < n; ++i) {
    // Low half times the multiplier plus the carry in the high half; the result fits in 32 bits.
    w = 36969 * (w & 0xFFFF) + (w >> 16);
    z = 18000 * (z & 0xFFFF) + (z >> 16);
    uint32_t x = w ^ z;
    buf[i] = static_cast<unsigned char>(x ^ (x >> 8) ^ (x >> 16) ^ (x >> 24));
  }
}

uint64_t Random::generate_64() {
  unsigned char b[8];
  generate_binary(b, 8);
  uint64_t v = 0;
  for (int i = 8; i-- > 0;) v = v << 8 | b[i];
  return v;
}

uint32_t Random::generate_32() {
  unsigned char b[4];
  generate_binary(b, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A value is drawn even when the result must be 0, so the generator advances the same way.
uint32_t Random::generate_up_to(unsigned n) { return n <= 1 ? (generate_32(), 0) : generate_32() % n; }

std::string Random::generate_hex(int n) {
  std::vector<unsigned char> bytes(n > 0 ? n : 0);
  generate_binary(bytes.data(), n);
  return Text::bytes_to_hex(bytes.data(), bytes.size());
}

}  // namespace Torvex::Misc
