#pragma once

#include <memory>

namespace Torvex::Init {

// Creates an object of a pluggable family from its argument (in this system
// its configuration element). The result may be null.
template <class BASE, class ARG>
class Factory {
public:
  virtual ~Factory() = default;
  virtual std::unique_ptr<BASE> create(ARG arg) = 0;
};

}  // namespace Torvex::Init
