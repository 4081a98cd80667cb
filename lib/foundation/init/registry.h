#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "foundation/init/factory.h"

namespace Torvex::Init {

// The factories of one pluggable family by name (byte-wise, case-sensitive).
// The factories are not owned.
// Thread contract: filled on the main thread by the start-up sequence and
// not changed afterwards; lookups from any thread then take no lock.
template <class BASE, class ARG>
class Registry {
public:
  // A later entry under the same name replaces the earlier one.
  void add(const std::string& name, Factory<BASE, ARG>* factory) { factories[name] = factory; }

  Factory<BASE, ARG>* find(const std::string& name) const {
    auto it = factories.find(name);
    return it == factories.end() ? nullptr : it->second;
  }

  // A new object from the factory registered under `name`, or null when
  // there is none or it made none; nothing is logged here.
  std::unique_ptr<BASE> create(const std::string& name, ARG arg) const {
    Factory<BASE, ARG>* factory = find(name);
    return factory ? factory->create(std::forward<ARG>(arg)) : nullptr;
  }

  const std::map<std::string, Factory<BASE, ARG>*>& get_factories() const { return factories; }

private:
  std::map<std::string, Factory<BASE, ARG>*> factories;
};

}  // namespace Torvex::Init
