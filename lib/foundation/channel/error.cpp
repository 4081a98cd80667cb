#include "foundation/channel/error.h"

namespace Torvex::Channel {

std::ostream& operator<<(std::ostream& s, const Error& e) {
    return s << "Channel error (" << e.error << "): " << e.text;
}

}  // namespace Torvex::Channel
