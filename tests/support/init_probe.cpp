/*
 * Registers a probe under "support" from a static object.
 */
#include "support/init_probe.h"

#include "foundation/init/auto_register.h"

namespace TestSupport {

namespace {

struct SupportProbe : Probe {
  explicit SupportProbe(const std::string& arg_) : arg(arg_) {}
  std::string kind() const override { return "support:" + arg; }
  std::string arg;
};

Torvex::Init::AutoRegister<Probe, SupportProbe, const std::string&> support_probe(&probe_registry(), "support");

}  // namespace

// The function-local static is built on the first call, so the registry exists when
// support_probe's initializer asks for it, whatever the initialization order.
Torvex::Init::Registry<Probe, const std::string&>& probe_registry() {
  static Torvex::Init::Registry<Probe, const std::string&> registry;
  return registry;
}

}  // namespace TestSupport
