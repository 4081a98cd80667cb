#include "foundation/log/kind.h"

namespace Torvex::Log {

std::string kind_of(std::string_view text) {
  std::string kind;
  kind.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit)
      kind += c;
    else if (!in_digits)
      kind += '#';
    in_digits = digit;
  }
  return kind;
}

}  // namespace Torvex::Log
