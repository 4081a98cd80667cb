#pragma once

namespace Torvex::Init {

// Creates an object of a pluggable family from its argument (in this system
// its configuration element). The caller owns the result, which may be null.
template <class BASE, class ARG>
class Factory {
public:
  virtual ~Factory() = default;
  virtual BASE* create(ARG arg) = 0;
};

}  // namespace Torvex::Init
