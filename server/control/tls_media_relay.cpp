#include "control/tls_media_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/stream.h"
#include "net/net/socket_error.h"

namespace Halvern::Streamer {

namespace {

constexpr std::size_t BUFFER_SIZE = 65536;

}  // namespace

TLSMediaRelay::TLSMediaRelay() : buffer(new char[BUFFER_SIZE]) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    stream_end = pair[0];
    relay_end = pair[1];
  }
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!valid()) Torvex::Log::Error() << "Can't make media relay: " << std::strerror(errno) << std::endl;
}

TLSMediaRelay::~TLSMediaRelay() {
  for (int fd : {stream_end, relay_end, wake})
    if (fd != -1) ::close(fd);
}

bool TLSMediaRelay::pass(Torvex::Net::TCPSocket& connection) {
  if (broken) return false;
  const ssize_t n = ::recv(relay_end, buffer.get(), BUFFER_SIZE, MSG_DONTWAIT);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  try {
    connection.write(buffer.get(), static_cast<std::size_t>(n));
  } catch (const Torvex::Net::SocketError&) {
    // The client is gone or stalled: fail the stream's next write rather
    // than let it fill the pair and wait there.
    broken = true;
    ::shutdown(relay_end, SHUT_RDWR);
    return false;
  }
  return true;
}

void TLSMediaRelay::run(Torvex::Net::TCPSocket& connection, ConnectionWaiter& waiter) {
  // What comes through the pair is what the stream has just sent: Nagle's
  // algorithm would hold it back until the client had acknowledged what
  // went before, which a client that delays its acknowledgements does only
  // tens of milliseconds later.
  const int on = 1;
  ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {relay_end, POLLIN, 0}};
    // Once broken, only the end of the wait is of interest.
    const int n = ::poll(fds, broken ? 1 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Torvex::Log::Error() << "Media relay poll failed: " << std::strerror(errno) << std::endl;
      waiter.wait();
      return;
    }
    if (fds[0].revents & POLLIN) {
      eventfd_t count;
      ::eventfd_read(wake, &count);
      // Everything the stream sent before its end is in the pair by now.
      while (pass(connection)) {
      }
      return;
    }
    if (!broken && fds[1].revents && !pass(connection) && (fds[1].revents & (POLLHUP | POLLERR))) broken = true;
  }
}

}  // namespace Halvern::Streamer
