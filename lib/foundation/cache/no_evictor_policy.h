#pragma once

#include "foundation/cache/evictor_policy.h"

namespace Torvex::Cache {

// Nothing may be evicted: a full cache stores nothing more.
template <class ID, class T>
class NoEvictorPolicy : public EvictorPolicy<ID, T> {
public:
  bool check(const ID&, time_t) const override { return false; }
};

}  // namespace Torvex::Cache
