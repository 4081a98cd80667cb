/*
 * Prepends a formatted time and level to the text of each message, in place, so later channels see
 * the prefixed text. prefix fills in its own two markers first and leaves the rest to strftime,
 * which does not know them.
 */
#include "foundation/log/timestamp_filter.h"

#include <cstdio>
#include <ctime>

namespace Torvex::Log {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string TimestampFilter::prefix(const std::string& format, const Message& message) {
  std::string expanded = format;
  replace_all(expanded, "%*L", std::to_string(message.level));
  if (expanded.find("%*S") != std::string::npos) {
    const uint64_t raw = message.timestamp.raw();
    // The high 32 bits are whole seconds, the low 32 a binary fraction: 0x80000000 there adds 0.5,
    // so second 7 prints as 07.500.
    const double seconds =
        static_cast<double>((raw >> 32) % 60) + static_cast<double>(raw & 0xffffffffu) / 4294967296.0;
    char text[16];
    snprintf(text, sizeof text, "%06.3f", seconds);
    replace_all(expanded, "%*S", text);
  }
  const time_t posix =
      static_cast<time_t>(message.timestamp.raw() >> 32) - static_cast<time_t>(Time::Stamp::POSIX_EPOCH_SECONDS);
  struct tm local {};
  localtime_r(&posix, &local);
  char buffer[80];
  // Returns 0 when the result does not fit, which makes the prefix empty.
  size_t length = strftime(buffer, sizeof buffer, expanded.c_str(), &local);
  return std::string(buffer, length);
}

void TimestampFilter::log(Message& message) {
  {
    MT::Mutex::Lock guard(mutex);
    message.text.insert(0, prefix(format, message));
  }
  next.log(message);
}

}  // namespace Torvex::Log
