/*
 * Sleeps with nanosleep, starting again with the time left whenever a signal cuts the call short.
 */
#include "foundation/mt/sleep.h"

#include <cerrno>
#include <ctime>

namespace Torvex::MT {

namespace {

void sleep_for(timespec wanted) {
  timespec left{};
  while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

}  // namespace

void sleep_us(unsigned long microseconds) {
  // 1500000 gives 1 s and 500000 * 1000 ns, so the nanoseconds stay below one second, as nanosleep
  // demands.
  sleep_for({static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000});
}

void sleep_s(unsigned seconds) { sleep_for({static_cast<time_t>(seconds), 0}); }

}  // namespace Torvex::MT
