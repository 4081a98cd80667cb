/*
 * Parses an address with an optional prefix length or dotted mask, and prints it back with the
 * mask as a bit count, left out when all 32 bits are set.
 */
#include "net/net/subnet.h"

#include <cctype>

namespace Torvex::Net {

namespace {

// Leading decimal digits, 0 without any; held to 0..32 so that the mask
// shift below stays defined whatever the text says.
int read_prefix(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    // Stopping here also keeps n from overflowing: "300" reaches 30, then 300, and gives 32.
    if (n > 32) return negative ? 0 : 32;
  }
  return negative ? 0 : n;
}

}  // namespace

Subnet::Subnet(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) {
    address = IPAddress(text);
    return;
  }
  address = IPAddress(text.substr(0, slash));
  std::string rest = text.substr(slash + 1);
  if (rest.find('.') != std::string::npos) {
    mask = IPAddress(rest).address;
    return;
  }
  int bits = read_prefix(rest);
  // A shift by 32 would be undefined, so /0 is set apart; /24 shifts by 8 and gives 0xFFFFFF00.
  mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
}

int Subnet::get_network_bits() const {
  int bits = 0;
  for (uint32_t bit = 0x80000000u; bit && (mask & bit); bit >>= 1) ++bits;
  return bits;
}

std::string Subnet::str() const {
  std::string s = address.get_dotted_quad();
  if (mask != 0xFFFFFFFFu) {
    s += '/';
    s += std::to_string(get_network_bits());
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const Subnet& s) { return os << s.str(); }

}  // namespace Torvex::Net
