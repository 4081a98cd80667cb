#pragma once

#include <string>

#include "foundation/init/registry.h"

namespace TestSupport {

// A pluggable family registered from the support library's own unit, to show
// that registrations in a separately compiled library reach the program.
struct Probe {
  virtual ~Probe() = default;
  virtual std::string kind() const = 0;
};

Torvex::Init::Registry<Probe, const std::string&>& probe_registry();

}  // namespace TestSupport
