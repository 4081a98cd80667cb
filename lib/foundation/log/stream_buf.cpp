/*
 * Turns written characters into log messages, one per newline. No put area is set, so single
 * characters arrive in overflow and runs in xsputn; both gather text in line and call complete at
 * a newline.
 */
#include "foundation/log/stream_buf.h"

#include <cstring>

namespace Torvex::Log {

StreamBuf::int_type StreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  if (ch == '\n')
    complete();
  else
    line += ch;
  return c;
}

// Whole runs at a time; the result is the same as one overflow per character.
std::streamsize StreamBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize left = n;
  while (left > 0) {
    const char* newline = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(left)));
    if (!newline) {
      line.append(s, static_cast<size_t>(left));
      break;
    }
    line.append(s, static_cast<size_t>(newline - s));
    complete();
    left -= newline - s + 1;
    s = newline + 1;
  }
  return n;
}

void StreamBuf::complete() {
  Message message{level, Time::Stamp::now(), std::move(line)};
  // A moved-from string has unspecified content, so it is emptied before the next line.
  line.clear();
  channel.log(message);
}

}  // namespace Torvex::Log
