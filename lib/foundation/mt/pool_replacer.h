#pragma once

#include "foundation/mt/ipool_replacer.h"

namespace Torvex::MT {

template <class T>
class ThreadPool;

// The replacer a ThreadPool owns and hands to each of its threads.
template <class T>
class PoolReplacer : public IPoolReplacer {
public:
  explicit PoolReplacer(ThreadPool<T>& pool_) : pool(pool_) {}
  void replace(PoolThread* thread) override { pool.replace(static_cast<T*>(thread)); }

private:
  ThreadPool<T>& pool;
};

}  // namespace Torvex::MT
