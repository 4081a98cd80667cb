#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "net/net/ip_address.h"

namespace Torvex::Net {

// An address with a mask, for routes and access rules. The address is kept
// as written, not reduced by the mask. A plain value: any thread.
class Subnet {
public:
  IPAddress address;
  uint32_t mask = 0xFFFFFFFFu;

  Subnet() = default;
  // "a.b.c.d", "a.b.c.d/nn" or "a.b.c.d/m.m.m.m"; a host name resolves.
  explicit Subnet(const std::string& text);

  bool contains(IPAddress a) const { return (a.address & mask) == (address.address & mask); }
  int get_network_bits() const;
  std::string str() const;
};

std::ostream& operator<<(std::ostream& os, const Subnet& s);

}  // namespace Torvex::Net
