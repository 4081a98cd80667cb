#pragma once

#include <ostream>

#include "net/net/ip_address.h"
#include "net/net/protocol.h"

namespace Torvex::Net {

// An address qualified by its protocol, written "TCP:10.1.2.3:554".
struct ProtocolEndPoint {
  IPAddress address;
  Protocol protocol;
  int port = 0;
};

std::ostream& operator<<(std::ostream& os, const ProtocolEndPoint& p);

}  // namespace Torvex::Net
