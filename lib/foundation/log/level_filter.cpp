/*
 * Passes on messages whose level does not exceed the filter's own.
 */
#include "foundation/log/level_filter.h"

namespace Torvex::Log {

void LevelFilter::log(Message& message) {
  if (message.level <= level) next.log(message);
}

}  // namespace Torvex::Log
