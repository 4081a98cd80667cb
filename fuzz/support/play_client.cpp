/*
 * Runs one non-blocking socket from a single poll loop that both sends and receives, so replies
 * are still drained while input remains to be sent and neither end waits on the other's full
 * buffer.
 */
#include "support/play_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace FuzzSupport {

void play_client(int fd, const std::string& bytes) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool sending = true;
  if (bytes.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  char buffer[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // A fuzzer's timer signal interrupts the wait: it goes on.
    const int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A short send leaves the rest for the next POLLOUT; an error ends the sending as completion
      // does, and the loop then only reads.
      if (n < 0 || sent == bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
}

}  // namespace FuzzSupport
