#pragma once

#include <string>

#include "foundation/init/auto_action.h"
#include "foundation/init/new_factory.h"
#include "foundation/init/registry.h"

namespace Torvex::Init {

// One static object per pluggable class: at start-up it enters a factory for
// T into `registry` under `name`, e.g.
//   AutoRegister<StreamController, RTSPController, XML::Element&> reg(&server.controllers, "rtsp");
// The registry need not be constructed yet when this object is; it must be
// by the time the start-up sequence runs.
template <class BASE, class T, class ARG, class KEY = std::string>
class AutoRegister : private AutoAction {
public:
  AutoRegister(Registry<BASE, ARG>* registry_, const KEY& name_) : AutoAction(0), registry(registry_), name(name_) {}

  void initialise() override { registry->add(name, &factory); }

private:
  NewFactory<BASE, T, ARG> factory;
  Registry<BASE, ARG>* registry;
  KEY name;
};

}  // namespace Torvex::Init
