#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/init/registry.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// A copy of the element's list of child elements (text nodes left out), so
// that building objects from them cannot disturb the walk.
inline std::vector<Torvex::XML::Element*> child_elements(Torvex::XML::Element& parent) {
  std::vector<Torvex::XML::Element*> list;
  for (auto* child : parent.children)
    if (!child->name.empty()) list.push_back(child);
  return list;
}

// Creates an object of a pluggable family from its configuration element by
// the element's name; null when no factory has that name or it made nothing.
template <typename Base>
std::unique_ptr<Base> create_from_registry(Torvex::Init::Registry<Base, Torvex::XML::Element&>& registry,
                                           Torvex::XML::Element& element) {
  return registry.create(element.name, element);
}

}  // namespace Halvern::Streamer
