#pragma once

#include "net/net/access_group.h"
#include "net/net/access_resource.h"
#include "net/net/ip_address.h"

#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace Torvex::XML {
class Element;
}

namespace Torvex::Net {

// Decides whether a user at a client address may use a named resource: the
// first resource whose name glob matches decides, deny rules before allow
// rules, and no match denies. Built once from configuration, then read-only:
// any number of threads may call check and dump at once.
class AccessChecker {
public:
  // Reads prefix + "groups"/"group"/"user" and prefix +
  // "resources"/"resource"/"deny"|"allow" below `config`. Rules that cannot
  // be used as written are logged on the Error stream.
  AccessChecker(XML::Element& config, const std::string& prefix);
  AccessChecker(const AccessChecker&) = delete;
  AccessChecker& operator=(const AccessChecker&) = delete;

  bool check(const std::string& resource, IPAddress address, const std::string& user) const;
  void dump(std::ostream& out) const;

private:
  void read_rules(XML::Element& resource_config, const std::string& name, std::list<AccessRule>& rules,
                  bool deny) const;

  std::map<std::string, std::unique_ptr<AccessGroup>> groups;  // by name
  std::list<std::unique_ptr<AccessResource>> resources;        // in configuration order
};

}  // namespace Torvex::Net
