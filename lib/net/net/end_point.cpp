/*
 * Formats an endpoint as dotted quad, colon and port, for strings and streams.
 */
#include "net/net/end_point.h"

namespace Torvex::Net {

std::string EndPoint::str() const { return host.get_dotted_quad() + ":" + std::to_string(port); }

std::ostream& operator<<(std::ostream& os, const EndPoint& e) { return os << e.str(); }

}  // namespace Torvex::Net
