#include "net/web/protocol_text.h"

namespace Torvex::Web {

namespace {

constexpr size_t LINE_LIMIT = 7999;

}  // namespace

bool read_protocol_line(std::istream& is, std::string& line, bool frame_marker, bool* too_long) {
  if (is.fail() || is.bad()) return false;
  size_t count = 0;
  for (;;) {
    int c = is.get();
    if (c == std::char_traits<char>::eof()) return false;
    if (c == '\n') return true;
    if (c == '\r') {
      int next = is.peek();
      if (next == '\n' || next == std::char_traits<char>::eof()) is.get();
      return true;
    }
    if (count++ >= LINE_LIMIT) {
      if (too_long) *too_long = true;
      return false;
    }
    line += static_cast<char>(c);
    if (frame_marker && count == 1 && c == '$') return true;
    if (is.fail() || is.bad()) return false;
  }
}

std::string without_breaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

}  // namespace Torvex::Web
