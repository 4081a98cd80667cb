#pragma once

#include <string>

#include "foundation/log/filter.h"

namespace Torvex::Log {

// Puts a prefix in front of each message: `format` with "%*L" replaced by
// the level and "%*S" by the seconds with milliseconds ("07.123"), then
// expanded by strftime on the local time of the message. A prefix longer
// than 79 characters, or an empty one, is left out.
// Thread contract: any thread. Lock: `mutex` while formatting.
class TimestampFilter : public Filter {
public:
  TimestampFilter(Channel& next_, std::string format_) : Filter(next_), format(std::move(format_)) {}
  void log(Message& message) override;

  // The prefix for one message.
  static std::string prefix(const std::string& format, const Message& message);

private:
  const std::string format;
};

}  // namespace Torvex::Log
