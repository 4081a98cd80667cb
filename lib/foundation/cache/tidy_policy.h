#pragma once

#include <ctime>

namespace Torvex::Cache {

// Decides whether an entry stays when the cache is tidied.
template <class ID, class T>
class TidyPolicy {
public:
  virtual ~TidyPolicy() = default;
  // True keeps the entry; `idle` is seconds since it was last used.
  virtual bool check(const ID& id, time_t idle) const = 0;
};

}  // namespace Torvex::Cache
