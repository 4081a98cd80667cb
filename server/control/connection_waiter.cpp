#include "control/connection_waiter.h"

#include <sys/eventfd.h>

namespace Halvern::Streamer {

void ConnectionWaiter::finish(End end) {
  End expected = End::NONE;
  if (!how.compare_exchange_strong(expected, end)) return;
  if (wake != -1) ::eventfd_write(wake, 1);
  done.signal();
}

ConnectionWaiter::End ConnectionWaiter::wait() {
  done.wait(true);
  return how.load();
}

}  // namespace Halvern::Streamer
