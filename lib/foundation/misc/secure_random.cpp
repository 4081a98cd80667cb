/*
 * Fills a buffer from getrandom, looping until n bytes have arrived, because one call may deliver
 * fewer than asked or be interrupted by a signal before delivering any.
 */
#include "foundation/misc/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace Torvex::Misc {

void secure_random(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint64_t secure_random_64() {
  uint64_t v;
  secure_random(&v, sizeof v);
  return v;
}

}  // namespace Torvex::Misc
