/*
 * Prints a byte buffer as lines of hexadecimal, with an optional text column. Manipulators change
 * the caller's stream, so dump resets base, width and fill at the end.
 */
#include "foundation/misc/dumper.h"

#include <iomanip>

namespace Torvex::Misc {

Dumper::Dumper(std::ostream& s, int width_, int split_, bool ascii_)
    // A width below 1 would never advance through the data.
    : stream(s), width(width_ < 1 ? 1 : width_), split(split_), ascii(ascii_) {}

void Dumper::dump(const unsigned char* data, int length) {
  for (int o = 0; o < length; o += width) {
    // The last line may be short: 20 bytes at width 16 give lines of 16 and 4.
    int n = length - o < width ? length - o : width;
    stream << std::hex << std::setfill('0') << std::setw(4) << o << ':';
    for (int i = 0; i < n; ++i) {
      if (split && i % split == 0) stream << ' ';
      stream << std::setw(2) << static_cast<unsigned>(data[o + i]);
    }
    if (ascii) {
      // Blanks stand in for the missing bytes, split spaces included, so the text column lines up.
      for (int i = n; i < width; ++i) {
        if (split && i % split == 0) stream << ' ';
        stream << "  ";
      }
      stream << " | ";
      for (int i = 0; i < n; ++i) {
        unsigned char c = data[o + i];
        stream << (c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
      }
    }
    stream << '\n';
  }
  stream << std::dec << std::setw(0) << std::setfill(' ');
}

}  // namespace Torvex::Misc
