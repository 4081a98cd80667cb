#pragma once

#include <ostream>
#include <string>

#include "net/net/ip_address.h"

namespace Torvex::Net {

// An address with a host-order port; {255.255.255.255, 0} when unset.
class EndPoint {
public:
  IPAddress host;
  int port = 0;

  EndPoint() = default;
  EndPoint(IPAddress host_, int port_) : host(host_), port(port_) {}

  std::string str() const;

  friend bool operator==(const EndPoint&, const EndPoint&) = default;
};

std::ostream& operator<<(std::ostream& os, const EndPoint& e);

}  // namespace Torvex::Net
