#pragma once

#include <utility>

#include "foundation/init/factory.h"

namespace Torvex::Init {

// A factory that constructs a T from the argument.
template <class BASE, class T, class ARG>
class NewFactory : public Factory<BASE, ARG> {
public:
  BASE* create(ARG arg) override { return new T(std::forward<ARG>(arg)); }
};

}  // namespace Torvex::Init
