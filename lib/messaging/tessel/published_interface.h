#pragma once

#include <memory>

#include "foundation/mt/mutex.h"

namespace Torvex::Tessel {

class BusInterface;

// Where the daemon publishes its bus interface for the components that use
// it (bus-backed providers and filters). A user takes a shared pointer for
// the length of one use, so the interface outlives any use that began before
// it was withdrawn; its owner withdraws it, shuts it down (which fails the
// waiting requests at once) and lets it go.
// Threads: any. `mutex` guards `current`.
class PublishedInterface {
public:
  void publish(std::shared_ptr<BusInterface> bus);
  // Later gets find none; the withdrawn interface is handed back.
  std::shared_ptr<BusInterface> withdraw();
  // Null when none is published.
  std::shared_ptr<BusInterface> get() const;

private:
  mutable MT::Mutex mutex;
  std::shared_ptr<BusInterface> current;
};

}  // namespace Torvex::Tessel
