/*
 * Formats tags for log lines, testing bytes from the highest down; one unprintable byte discards
 * the partial text for hexadecimal.
 */
#include "messaging/tube/tag.h"

#include "foundation/text/numbers.h"

namespace Torvex::Tube {

std::string tag_to_string(uint32_t tag) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(tag >> shift);
    if (c < 0x20 || c > 0x7e) return Text::itox(tag);
    text += static_cast<char>(c);
  }
  return text + "'";
}

}  // namespace Torvex::Tube
