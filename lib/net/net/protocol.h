#pragma once

#include <ostream>
#include <string>

namespace Torvex::Net {

// TCP or UDP, as named in configuration ("tcp", "UDP", ...).
class Protocol {
public:
  static const Protocol UNKNOWN;
  static const Protocol TCP;
  static const Protocol UDP;

  int value = 0;

  constexpr Protocol() = default;
  constexpr explicit Protocol(int value_) : value(value_) {}
  // Only the all-upper or all-lower spellings count; anything else is UNKNOWN.
  explicit Protocol(const std::string& text);

  operator int() const { return value; }
};

std::ostream& operator<<(std::ostream& os, const Protocol& p);

}  // namespace Torvex::Net
