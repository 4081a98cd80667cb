/*
 * Drops a message by returning without calling next when its text does not match.
 */
#include "foundation/log/pattern_filter.h"

#include "foundation/text/pattern.h"

namespace Torvex::Log {

void PatternFilter::log(Message& message) {
  if (Text::pattern_match(pattern, message.text, true)) next.log(message);
}

}  // namespace Torvex::Log
