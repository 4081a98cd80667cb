#pragma once

#include <string>

#include "foundation/xml/element.h"
#include "foundation/xml/path_accessor.h"

namespace Halvern::Streamer {

// Base of every configurable plug-in: keeps a private copy of the element it
// was made from and reads its settings through paths relative to it.
// Not copyable: the accessor points into the module's own copy.
class Module {
public:
  explicit Module(const Torvex::XML::Element& element);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& get_id() const { return id; }

  Torvex::XML::Element config;
  Torvex::XML::PathAccessor config_accessor;
  std::string id;  // attribute "id" when present (even empty), else the element name
};

}  // namespace Halvern::Streamer
