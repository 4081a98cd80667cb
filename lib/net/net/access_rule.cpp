/*
 * Matches a client against one rule's group, user glob and subnet, and prints the rule's
 * restrictions.
 */
#include "net/net/access_rule.h"

#include "foundation/text/pattern.h"
#include "net/net/access_group.h"

namespace Torvex::Net {

bool AccessRule::matches(IPAddress client, const std::string& user_name) const {
  return (!group || group->contains(user_name)) && Text::pattern_match(user, user_name, false) &&
         address.contains(client);
}

std::ostream& operator<<(std::ostream& out, const AccessRule& rule) {
  if (rule.group) out << " group '" << rule.group->name << "'";
  if (rule.user != "*") out << " user '" << rule.user << "'";
  // A zero mask covers every address, so it is not printed; "all" appears only when group and user
  // are unrestricted too.
  if (rule.address.mask != 0)
    out << " address " << rule.address.str();
  else if (!rule.group && rule.user == "*")
    out << " all";
  return out;
}

}  // namespace Torvex::Net
