#pragma once

#include "foundation/cache/no_evictor_policy.h"
#include "foundation/cache/pointer_cache.h"
#include "foundation/cache/use_timeout_tidy_policy.h"

namespace Torvex::Cache {

// An owning pointer cache without a size limit whose entries time out after
// an idle time its owner sets (0, the start value, = never); nothing is
// evicted.
template <class ID, class T>
class UseTimeoutPointerCache : public PointerCache<ID, T, UseTimeoutTidyPolicy<ID, T>, NoEvictorPolicy<ID, T>> {
public:
  UseTimeoutPointerCache() = default;

  void set_timeout(int seconds) { this->tidy_policy.set_timeout(seconds); }
  int get_timeout() const { return this->tidy_policy.get_timeout(); }
};

}  // namespace Torvex::Cache
