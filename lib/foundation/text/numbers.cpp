/*
 * Converts numbers to and from decimal, hexadecimal, octal and fixed-point text. The readers built
 * on strtol, strtod and sscanf give 0 for text that doesn't start with a number, so a caller can't
 * tell that from a real zero. The fixed-point pair keeps a value as an integer scaled by a power
 * of ten and moves the point within the text, which avoids floating-point rounding.
 */
#include "foundation/text/numbers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>

namespace Torvex::Text {

namespace {

// 21 bytes hold the longest decimal 64-bit value with its sign and the zero.
template <typename T>
std::string format(T value, const char* form) {
  char buffer[21];
  std::snprintf(buffer, sizeof buffer, form, value);
  return buffer;
}

}  // namespace

int stoi(const std::string& text) {
  // Held at int's limits: cut to an int, "4294972296" would read as 5000.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

uint64_t stoi64(const std::string& text) {
  unsigned long long value = 0;
  return std::sscanf(text.c_str(), "%llu", &value) == 1 ? value : 0;
}

uint32_t xtoi(const std::string& text) {
  unsigned value = 0;
  return std::sscanf(text.c_str(), "%x", &value) == 1 ? value : 0;
}

uint64_t xtoi64(const std::string& text) {
  unsigned long long value = 0;
  return std::sscanf(text.c_str(), "%llx", &value) == 1 ? value : 0;
}

double stod(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

int octal_to_int(const std::string& text) {
  uint32_t value = 0;
  // Characters are not checked, so the caller must pass octal digits only. "755" runs through 7,
  // 61 and 493. Unsigned arithmetic wraps on overflow, where a signed int would be undefined.
  for (char c : text) value = value * 8 + static_cast<uint32_t>(static_cast<unsigned char>(c) - 48);
  return static_cast<int>(value);
}

std::string itos(int value) { return format(value, "%d"); }
std::string i64tos(uint64_t value) { return format(static_cast<unsigned long long>(value), "%llu"); }
std::string itox(uint32_t value) { return format(value, "%x"); }
std::string i64tox(uint64_t value) { return format(static_cast<unsigned long long>(value), "%llx"); }

std::string itos_fixed(int value, int decimals) {
  std::string text = itos(value);
  if (decimals == 0) return text;
  // Negative decimals mean the value was scaled down: 12 with -2 gives "1200".
  if (decimals < 0) return text.append(static_cast<std::size_t>(-decimals), '0');
  const std::size_t sign = text[0] == '-' ? 1 : 0;
  // Zeros go in behind the sign until a digit is left before the point: -5 with 2 decimals becomes
  // "-05", "-005" and then "-0.05".
  const auto wanted = static_cast<std::size_t>(decimals);
  while (text.size() - sign <= wanted) text.insert(sign, 1, '0');
  text.insert(text.size() - wanted, 1, '.');
  return text;
}

int stoi_fixed(const std::string& text, int decimals) {
  if (decimals > 0) {
    const auto wanted = static_cast<std::size_t>(decimals);
    // The point and all decimals must be there; shorter text counts as 0.
    if (text.size() < wanted + 1) return 0;
    std::string digits = text;
    // Takes out the character where the point must stand, without looking at it, so the text needs
    // exactly this many decimals: "12.34" with 2 loses index 5 - 2 - 1 = 2 and reads as 1234.
    digits.erase(text.size() - wanted - 1, 1);
    return Text::stoi(digits);
  }
  // Negated as a long, since the lowest int has no positive counterpart in int. "1200" with -2
  // drops two digits and gives 12; dropping all of them gives 0.
  const auto drop = static_cast<std::size_t>(-static_cast<long>(decimals));
  return drop >= text.size() ? 0 : Text::stoi(text.substr(0, text.size() - drop));
}

std::string ftos(double value, int width, int precision, bool zero_pad) {
  std::ostringstream os;
  if (width) os << std::setw(width);
  // Precision 0 keeps the stream's default of six significant digits rather than asking for no
  // decimals: 1234567 comes out as "1.23457e+06".
  if (precision) os << std::fixed << std::showpoint << std::setprecision(precision);
  os << std::setfill(zero_pad ? '0' : ' ') << value;
  return os.str();
}

std::string bytes_to_hex(const unsigned char* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; i++) {
    // High half first, so 0x2f becomes "2f".
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
  }
  return text;
}

std::size_t hex_to_bytes(const std::string& text, unsigned char* buffer, std::size_t max) {
  // An odd last digit is ignored, and bytes beyond max are dropped without notice except through
  // the returned count.
  const std::size_t n = std::min(text.size() / 2, max);
  for (std::size_t i = 0; i < n; i++) {
    const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    unsigned value = 0;
    // A pair that doesn't scan as hexadecimal is stored as 0 and still counted, so later bytes
    // keep their places.
    buffer[i] = std::sscanf(pair, "%x", &value) == 1 ? static_cast<unsigned char>(value) : 0;
  }
  return n;
}

}  // namespace Torvex::Text
