#include "messaging/tessel/published_interface.h"

#include <utility>

#include "messaging/tessel/bus_interface.h"

namespace Torvex::Tessel {

void PublishedInterface::publish(std::shared_ptr<BusInterface> bus) {
  std::shared_ptr<BusInterface> replaced;
  {
    MT::Mutex::Lock guard(mutex);
    replaced = std::exchange(current, std::move(bus));
  }
  // A replaced interface may go here, and its shut-down takes time.
}

std::shared_ptr<BusInterface> PublishedInterface::withdraw() {
  MT::Mutex::Lock guard(mutex);
  return std::move(current);
}

std::shared_ptr<BusInterface> PublishedInterface::get() const {
  MT::Mutex::Lock guard(mutex);
  return current;
}

}  // namespace Torvex::Tessel
