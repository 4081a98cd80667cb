/*
 * Tests a user name against a group's globs in order, stopping at the first match, and prints the
 * group.
 */
#include "net/net/access_group.h"

#include "foundation/text/pattern.h"

namespace Torvex::Net {

bool AccessGroup::contains(const std::string& user) const {
  for (const auto& glob : users)
    if (Text::pattern_match(glob, user, false)) return true;
  // A group without globs contains nobody.
  return false;
}

std::ostream& operator<<(std::ostream& out, const AccessGroup& group) {
  out << "Group " << group.name << ":\n";
  for (const auto& glob : group.users) out << "    user " << glob << "\n";
  return out;
}

}  // namespace Torvex::Net
