/*
 * Turns bytes into Base64 text and back, passing three bytes or four characters at a time through
 * a 24-bit group. The string and integer overloads go through the raw-byte encode and decode, so
 * alphabet, line breaks and padding are handled in one place. Raw decode reports a full buffer by
 * returning one more than its size, which the integer overload checks.
 */
#include "foundation/text/base64.h"

#include <vector>

namespace Torvex::Text {

Base64::Base64(char char62_, char char63_, char pad_) : pad(pad_), char62(char62_), char63(char63_) {}

char Base64::encode_value(unsigned value) const {
  if (value < 26) return static_cast<char>('A' + value);
  if (value < 52) return static_cast<char>('a' + value - 26);
  if (value < 62) return static_cast<char>('0' + value - 52);
  // The caller masks to six bits, so 63 is the only value left for char63.
  return value == 62 ? char62 : char63;
}

int Base64::decode_value(char c) const {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == char62) return 62;
  if (c == char63) return 63;
  return -1;
}

std::string Base64::encode(const void* data, std::size_t length, int line_length, const std::string& separator) const {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((length + 2) / 3 * 4 + 4);
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    const std::size_t n = length - i < 3 ? length - i : 3;
    // The first byte takes bits 16 to 23 and absent bytes stay zero: a lone 'M' (0x4d) gives
    // 0x4d0000, read from the top as 19 and 16, "TQ".
    unsigned group = static_cast<unsigned>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    // n bytes carry n + 1 six-bit values.
    for (std::size_t k = 0; k <= n; ++k) out += encode_value((group >> (18 - 6 * k)) & 0x3f);
    written += n + 1;
    // Tested once per group: a length of 76 breaks after 19 groups, and a text ending exactly
    // there gets a separator as well.
    if (line_length > 0 && written % static_cast<std::size_t>(line_length) == 0) out += separator;
  }
  // One leftover byte needs two pad characters and two need one, to fill up the group of four.
  if (pad != '\0' && length % 3 != 0) out.append(3 - length % 3, pad);
  return out;
}

std::string Base64::encode(const std::string& data, int line_length, const std::string& separator) const {
  return encode(data.data(), data.size(), line_length, separator);
}

std::string Base64::encode(std::uint64_t value) const {
  unsigned char bytes[8];
  const std::size_t n = value < (std::uint64_t{1} << 32) ? 4 : 8;
  // Highest byte first: with n = 4 the shifts are 24, 16, 8 and 0.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
  return encode(bytes, n);
}

std::size_t Base64::decode(const std::string& text, unsigned char* buffer, std::size_t max_length) const {
  std::size_t written = 0;
  unsigned group = 0;
  int values = 0;
  auto put = [&](unsigned char byte) {
    if (written >= max_length) return false;
    buffer[written++] = byte;
    return true;
  };
  for (const char c : text) {
    if (pad != '\0' && c == pad) break;
    const int v = decode_value(c);
    if (v < 0) continue;
    group = (group << 6) | static_cast<unsigned>(v);
    if (++values == 4) {
      // Four values fill 24 bits; each cast keeps the low 8 bits of its shift. The group must be
      // cleared afterwards, or the leftover handling below would see old bits.
      if (!put(static_cast<unsigned char>(group >> 16)) || !put(static_cast<unsigned char>(group >> 8)) ||
          !put(static_cast<unsigned char>(group)))
        return max_length + 1;
      group = 0;
      values = 0;
    }
  }
  // Two leftover values hold one byte, three hold two; one alone holds none.
  if (values == 2) {
    // Two values make 12 bits, of which the low 4 are filler: "TQ" gives 19 * 64 + 16 = 1232, and
    // 1232 >> 4 = 77, 'M'.
    if (!put(static_cast<unsigned char>(group >> 4))) return max_length + 1;
  } else if (values == 3) {
    // Three values make 18 bits: two bytes and 2 bits of filler.
    if (!put(static_cast<unsigned char>(group >> 10)) || !put(static_cast<unsigned char>(group >> 2)))
      return max_length + 1;
  }
  return written;
}

// Rounded up, so leftover characters fit too: 4 characters give 3, and 2 give 2 though they hold
// one byte. Skipped characters only make the real size smaller.
std::size_t Base64::binary_length(const std::string& text) { return (text.size() * 3 + 3) / 4; }

bool Base64::decode(const std::string& text, std::string& out) const {
  std::vector<unsigned char> buffer(binary_length(text));
  const std::size_t n = decode(text, buffer.data(), buffer.size());
  // The buffer has binary_length bytes, so decode can't run out of room and n never exceeds its
  // size.
  out.append(reinterpret_cast<const char*>(buffer.data()), n);
  return true;
}

bool Base64::decode(const std::string& text, std::uint64_t& value) const {
  unsigned char bytes[8];
  const std::size_t n = decode(text, bytes, sizeof bytes);
  // A ninth byte makes n 9; value is then left untouched. Text that holds no whole byte gives 0
  // and true.
  if (n > sizeof bytes) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes[i];
  return true;
}

}  // namespace Torvex::Text
