#pragma once

#include "foundation/cache/cache.h"
#include "foundation/cache/pointer_content.h"

namespace Torvex::Cache {

// A cache of objects it owns and deletes.
//
// Thread contract and locks as for Cache. `lookup` returns an object that a
// concurrent `remove` or `tidy` may delete: the caller holds `lock` (read or
// write) across the lookup and every use of the object.
template <class ID, class T, class TIDY_POLICY, class EVICTOR_POLICY>
class PointerCache : public Cache<ID, PointerContent<T>, TIDY_POLICY, EVICTOR_POLICY> {
  using Base = Cache<ID, PointerContent<T>, TIDY_POLICY, EVICTOR_POLICY>;

public:
  using Base::Base;
  ~PointerCache() override { clear(); }

  // Takes ownership when it returns true; on false the caller keeps it.
  bool add(const ID& id, T* object) { return Base::add(id, PointerContent<T>{object}); }

  T* lookup(const ID& id) {
    PointerContent<T>* content = Base::lookup(id);
    return content ? content->object : nullptr;
  }

  // Erases the entry and hands its object to the caller instead of
  // deleting it; null if `id` is not stored.
  T* release(const ID& id) {
    MT::RWLock::Writer guard(this->lock);
    auto it = this->entries.find(id);
    if (it == this->entries.end()) return nullptr;
    T* object = it->second.content.object;
    this->entries.erase(it);
    return object;
  }

  void clear() override { Base::clear(); }

protected:
  // Asked by `tidy`, with the write lock held, about an object idle for
  // `idle` seconds beyond the time-out: true lets `tidy` erase and delete it.
  // An override that keeps the object, or takes it out itself, returns false.
  virtual bool expire(T* /*object*/, time_t /*idle*/) { return true; }

  bool expire_entry(const ID&, PointerContent<T>& content, time_t idle) override {
    return expire(content.object, idle);
  }
  void dispose(PointerContent<T>& content) override {
    delete content.object;
    content.object = nullptr;
  }
};

}  // namespace Torvex::Cache
