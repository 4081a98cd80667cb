#pragma once

#include <ctime>

namespace Torvex::Cache {

// Decides which entries may be evicted to make room in a full cache.
template <class ID, class T>
class EvictorPolicy {
public:
  virtual ~EvictorPolicy() = default;
  // True when the entry may go; `idle` is seconds since it was last used.
  virtual bool check(const ID& id, time_t idle) const = 0;
};

}  // namespace Torvex::Cache
