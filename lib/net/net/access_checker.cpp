#include "net/net/access_checker.h"

#include <arpa/inet.h>

#include <cctype>

#include "foundation/log/stream.h"
#include "foundation/xml/element.h"
#include "net/net/subnet.h"

namespace Torvex::Net {

namespace {

// True when the text after "/" does not read as a mask: a dotted mask that
// does not parse, or a prefix length without digits (which would read as 0,
// the mask that covers every address).
bool bad_mask(const std::string& subnet) {
  const auto slash = subnet.find('/');
  if (slash == std::string::npos) return false;
  const std::string rest = subnet.substr(slash + 1);
  if (rest.find('.') != std::string::npos) {
    in_addr parsed{};
    return inet_aton(rest.c_str(), &parsed) == 0;
  }
  std::size_t i = 0;
  while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  if (i < rest.size() && rest[i] == '+') ++i;
  return i == rest.size() || !std::isdigit(static_cast<unsigned char>(rest[i]));
}

}  // namespace

AccessChecker::AccessChecker(XML::Element& config, const std::string& prefix) {
  XML::Element& groups_config = config.get_child(prefix + "groups");
  for (XML::Element* group_config : groups_config.get_children(prefix + "group")) {
    auto group = std::make_unique<AccessGroup>(group_config->get_attr("id", ""));
    for (XML::Element* user : group_config->get_children(prefix + "user"))
      group->users.push_back(user->get_attr("name", ""));
    // A later group of the same name replaces the earlier one.
    groups[group->name] = std::move(group);
  }

  XML::Element& resources_config = config.get_child(prefix + "resources");
  for (XML::Element* resource_config : resources_config.get_children(prefix + "resource")) {
    auto resource = std::make_unique<AccessResource>(resource_config->get_attr("name", ""));
    read_rules(*resource_config, prefix + "allow", resource->allow, false);
    read_rules(*resource_config, prefix + "deny", resource->deny, true);
    resources.push_back(std::move(resource));
  }
}

void AccessChecker::read_rules(XML::Element& resource_config, const std::string& name, std::list<AccessRule>& rules,
                               bool deny) const {
  for (XML::Element* rule : resource_config.get_children(name)) {
    const AccessGroup* group = nullptr;
    if (rule->has_attr("group")) {
      const std::string group_name = rule->get_attr("group");
      const auto found = groups.find(group_name);
      if (found == groups.end()) {
        // A group that does not exist has no members: the rule could match no one.
        Log::Error log;
        log << "No such group '" << group_name << "' in access rule" << std::endl;
        continue;
      }
      group = found->second.get();
    }
    Subnet address("0.0.0.0/0");
    if (rule->has_attr("address")) {
      const std::string text = rule->get_attr("address");
      address = Subnet(text);
      if (!address.address.valid() || bad_mask(text)) {
        // An address that does not read would leave a deny rule covering no
        // one, silently allowing what it was written to stop: it denies every
        // address instead. An allow rule like it is left out, allowing no one
        // (not even a destination that reads as 255.255.255.255).
        Log::Error log;
        log << "Bad address '" << text << "' in access " << (deny ? "deny" : "allow") << " rule of resource '"
            << resource_config.get_attr("name", "") << "'" << (deny ? ": denying every address" : "") << std::endl;
        if (!deny) continue;
        address = Subnet("0.0.0.0/0");
      }
    }
    rules.emplace_back(group, rule->get_attr("user", "*"), address);
  }
}

bool AccessChecker::check(const std::string& resource, IPAddress address, const std::string& user) const {
  bool result = false;
  for (const auto& r : resources)
    if (r->check(resource, address, user, result)) return result;
  return false;
}

void AccessChecker::dump(std::ostream& out) const {
  if (!groups.empty()) {
    out << "Groups:\n";
    for (const auto& [name, group] : groups) out << "  " << *group;
    out << "Resources:\n";
  }
  for (const auto& resource : resources) out << "  " << *resource;
}

}  // namespace Torvex::Net
