/*
 * Streams protocol, address and port, joined by colons, for text output.
 */
#include "net/net/protocol_end_point.h"

namespace Torvex::Net {

std::ostream& operator<<(std::ostream& os, const ProtocolEndPoint& p) {
  return os << p.protocol << ":" << p.address << ":" << p.port;
}

}  // namespace Torvex::Net
