#pragma once

#include <memory>
#include <utility>

#include "foundation/init/factory.h"

namespace Torvex::Init {

// A factory that constructs a T from the argument.
template <class BASE, class T, class ARG>
class NewFactory : public Factory<BASE, ARG> {
public:
  std::unique_ptr<BASE> create(ARG arg) override { return std::make_unique<T>(std::forward<ARG>(arg)); }
};

}  // namespace Torvex::Init
