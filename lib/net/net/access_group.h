#pragma once

#include <list>
#include <ostream>
#include <string>

namespace Torvex::Net {

// A named set of user-name globs. Read-only once its checker is built.
class AccessGroup {
public:
  explicit AccessGroup(const std::string& name_) : name(name_) {}

  // True when one of the globs matches the user name, ignoring case.
  bool contains(const std::string& user) const;

  std::string name;
  std::list<std::string> users;
};

// "Group <name>:" and one "    user <glob>" line per glob.
std::ostream& operator<<(std::ostream& out, const AccessGroup& group);

}  // namespace Torvex::Net
