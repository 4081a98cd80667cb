/*
 * Rewrites control characters as visible escapes, one byte at a time.
 */
#include "foundation/log/escape.h"

namespace Torvex::Log {

std::string escape(std::string_view text, bool backslashes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += backslashes ? "\\t" : "\t"; break;
      case '\\': out += backslashes ? "\\\\" : "\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High digit first: 0x1b gives 1 and then b, so "\x1b".
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace Torvex::Log
