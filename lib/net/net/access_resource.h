#pragma once

#include "net/net/access_rule.h"
#include "net/net/ip_address.h"

#include <list>
#include <ostream>
#include <string>

namespace Torvex::Net {

// A resource-name glob with its deny and allow rules. Read-only once its
// checker is built.
class AccessResource {
public:
  explicit AccessResource(const std::string& name_) : name(name_) {}

  // False when the name glob does not match the resource (no decision);
  // otherwise true, with `result` false when a deny rule matches, else true
  // when an allow rule matches, else false.
  bool check(const std::string& resource, IPAddress address, const std::string& user, bool& result) const;

  std::string name;  // glob, matched with case
  std::list<AccessRule> deny;
  std::list<AccessRule> allow;
};

// "Resource '<name>':", then "  - deny..." and "  - allow..." lines.
std::ostream& operator<<(std::ostream& out, const AccessResource& resource);

}  // namespace Torvex::Net
