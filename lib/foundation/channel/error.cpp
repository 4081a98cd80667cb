/*
 * Prints the numeric code and the text on one line, without a newline.
 */
#include "foundation/channel/error.h"

namespace Torvex::Channel {

std::ostream& operator<<(std::ostream& s, const Error& e) {
  return s << "Channel error (" << static_cast<int>(e.error) << "): " << e.text;
}

}  // namespace Torvex::Channel
