#pragma once

#include <ostream>

namespace Torvex::Misc {

// Writes bytes as a hexadecimal dump: offset, bytes in groups, and a column
// of the printable characters.
// Thread contract: no lock; one thread at a time per dumper and stream.
class Dumper {
public:
  // split: a space before every split-th byte of a line (0: never).
  explicit Dumper(std::ostream& s, int width = 16, int split = 4, bool ascii = true);

  // Nothing for a length of 0 or less. Leaves the stream in decimal with
  // field width 0 and a space as fill.
  void dump(const unsigned char* data, int length);

private:
  std::ostream& stream;
  int width;
  int split;
  bool ascii;
};

}  // namespace Torvex::Misc
