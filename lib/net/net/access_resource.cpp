/*
 * Applies one resource's deny and allow rules to a client address and user, and prints them.
 */
#include "net/net/access_resource.h"

#include "foundation/text/pattern.h"

namespace Torvex::Net {

namespace {

bool any_matches(const std::list<AccessRule>& rules, IPAddress address, const std::string& user) {
  for (const auto& rule : rules)
    if (rule.matches(address, user)) return true;
  return false;
}

}  // namespace

bool AccessResource::check(const std::string& resource, IPAddress address, const std::string& user,
                           bool& result) const {
  // `result` stays untouched here, so the caller can go on to the next resource.
  if (!Text::pattern_match(name, resource, true)) return false;
  // A client matched by both lists is denied, and so is one matched by neither.
  result = !any_matches(deny, address, user) && any_matches(allow, address, user);
  return true;
}

std::ostream& operator<<(std::ostream& out, const AccessResource& resource) {
  out << "Resource '" << resource.name << "':\n";
  for (const auto& rule : resource.deny) out << "  - deny" << rule << "\n";
  for (const auto& rule : resource.allow) out << "  - allow" << rule << "\n";
  return out;
}

}  // namespace Torvex::Net
