#pragma once

#include <deque>
#include <utility>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"

namespace Torvex::MT {

// A blocking first-in-first-out queue of values, which may be move-only.
// Thread contract: any thread. Lock: `mutex` guards `items`.
template <class T>
class Queue {
public:
  void put(T value) {
    Mutex::Lock guard(mutex);
    items.push_back(std::move(value));
    cond.signal();
  }

  // Blocks until a value is waiting; returns the oldest.
  T take() {
    Mutex::Lock guard(mutex);
    while (items.empty()) cond.wait(mutex);
    T value = std::move(items.front());
    items.pop_front();
    return value;
  }

  bool poll() {
    Mutex::Lock guard(mutex);
    return !items.empty();
  }

  int count() {
    Mutex::Lock guard(mutex);
    return static_cast<int>(items.size());
  }

private:
  std::deque<T> items;
  Mutex mutex;
  CondVar cond;
};

}  // namespace Torvex::MT
