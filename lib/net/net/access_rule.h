#pragma once

#include "net/net/ip_address.h"
#include "net/net/subnet.h"

#include <ostream>
#include <string>

namespace Torvex::Net {

class AccessGroup;

// One allow or deny rule: all of group, user glob and subnet must match.
// Read-only once its checker is built.
class AccessRule {
public:
  AccessRule(const AccessGroup* group_, const std::string& user_, const Subnet& address_)
      : group(group_), user(user_), address(address_) {}

  bool matches(IPAddress client, const std::string& user_name) const;

  const AccessGroup* group;  // not owned; null for any user
  std::string user;          // glob, matched without case; "*" for any
  Subnet address;            // 0.0.0.0/0 for any
};

// " group '<g>'", " user '<u>'", " address <subnet>", or " all".
std::ostream& operator<<(std::ostream& out, const AccessRule& rule);

}  // namespace Torvex::Net
