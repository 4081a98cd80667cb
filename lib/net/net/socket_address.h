#pragma once

#include <netinet/in.h>

#include "net/net/end_point.h"

namespace Torvex::Net {

// Conversions between end points (host order) and sockaddr_in (network order).
sockaddr_in to_sockaddr(const EndPoint& e);
EndPoint from_sockaddr(const sockaddr_in& a);

}  // namespace Torvex::Net
