#pragma once

namespace Torvex::Cache {

// The content of a pointer cache: an object the cache owns.
template <class T>
struct PointerContent {
  T* object = nullptr;
};

}  // namespace Torvex::Cache
