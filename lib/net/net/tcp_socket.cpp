/*
 * Stream reads and writes over one descriptor, in two layers. cread and cwrite make the system
 * calls, retry interrupted ones and return -1 on failure; the read and write helpers above them
 * loop over short transfers and turn failures into SocketError. The deadline is tested in cread,
 * so it bounds reads and not writes. End of stream is a zero count or false, never an errno.
 * write_some, wait_for_room and the two state queries work on the connection without cread or
 * cwrite.
 */
#include "net/net/tcp_socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Torvex::Net {

TCPSocket::TCPSocket() : Socket(::socket(AF_INET, SOCK_STREAM, 0)) {}

void TCPSocket::set_deadline(int seconds) {
  if (seconds <= 0)
    clear_deadline();
  else
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

bool TCPSocket::wait_for_deadline() {
  if (deadline == std::chrono::steady_clock::time_point{}) return true;
  for (;;) {
    // The cast drops fractions, so less than a whole millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    // Each wait is capped at a minute, which also keeps the value within poll's int. With 90 s
    // left, the first poll times out after 60 s and the next round waits for the remaining 30 s.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read reports it
  }
  errno = ETIMEDOUT;
  return false;
}

void TCPSocket::finish(int seconds, size_t limit) {
  shutdown_write();
  // A request deadline that has already passed would make cread fail at once, and nothing would be
  // drained.
  clear_deadline();
  set_timeout(seconds);
  char discard[4096];
  // The limit is tested between reads, so the last one may overshoot it by up to 4095 bytes. End
  // of stream, a timeout or an error ends the drain early.
  for (size_t drained = 0; drained < limit;) {
    const ssize_t n = cread(discard, sizeof discard);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

ssize_t TCPSocket::cread(void* buf, size_t count) {
  if (!wait_for_deadline()) return -1;
  for (;;) {
    int current = fd;
    if (current == -1) return -1;
    ssize_t n = ::read(current, buf, count);
    // fd is looked at again after the call, so an interrupted read is not retried once the
    // descriptor is gone.
    if (fd == -1 || n >= 0 || errno != EINTR) return n;
  }
}

ssize_t TCPSocket::cwrite(const void* buf, size_t count) {
  for (;;) {
    int current = fd;
    if (current == -1) return -1;
    // Without MSG_NOSIGNAL, sending to a closed connection raises SIGPIPE, which by default ends
    // the process; with it the call fails with EPIPE.
    ssize_t n = ::send(current, buf, count, MSG_NOSIGNAL);
    if (fd == -1 || n >= 0 || errno != EINTR) return n;
  }
}

void TCPSocket::write(const void* buf, size_t count) {
  // A short write is carried on rather than reported: after a successful
  // partial send errno is stale and could read as "peer closed".
  auto* p = static_cast<const char*>(buf);
  while (count > 0) {
    // cwrite returns -1 without setting errno when fd is -1; clearing it first lets that case be
    // told apart and thrown as EIO.
    errno = 0;
    ssize_t n = cwrite(p, count);
    if (n < 0) throw SocketError(errno ? errno : EIO);
    if (n == 0) throw SocketError(EPIPE);
    p += n;
    count -= static_cast<size_t>(n);
  }
}

void TCPSocket::write(const char* s) { write(s, std::strlen(s)); }

void TCPSocket::write_nbo_int(uint32_t n) {
  uint32_t be = htonl(n);
  write(&be, sizeof be);
}

size_t TCPSocket::write_some(const void* buf, size_t count) {
  if (count == 0) return 0;
  errno = 0;
  // The count taken must fit the int that csend returns.
  const int n = csend(buf, std::min(count, size_t{1} << 30), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  throw SocketError(n < 0 && errno ? errno : EPIPE);
}

bool TCPSocket::wait_for_room(int milliseconds) {
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  // poll also returns 1 for an error or hang-up, so true does not promise room. An interrupted
  // wait gives false before the time is up.
  return ::poll(&p, 1, milliseconds) == 1;
}

long TCPSocket::unacknowledged() const {
  int bytes = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return -1;
  return bytes;
}

bool TCPSocket::was_reset() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // While our side is open, a connection the peer closed in order waits in
  // CLOSE_WAIT: only a reset, or the system giving up on it, leaves it
  // closed outright.
  return info.tcpi_state == TCP_CLOSE;
}

ssize_t TCPSocket::read(void* buf, size_t count) {
  ssize_t n = cread(buf, count);
  if (n < 0) throw SocketError(errno);
  return n;
}

bool TCPSocket::read_exact(void* buf, size_t count) {
  auto* p = static_cast<char*>(buf);
  while (count > 0) {
    ssize_t n = read(p, count);
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool TCPSocket::read_nbo_int(uint32_t& n) {
  uint32_t be;
  if (!read_exact(&be, sizeof be)) return false;
  n = ntohl(be);
  return true;
}

uint32_t TCPSocket::read_nbo_int() {
  uint32_t n;
  if (!read_nbo_int(n)) throw SocketError(0);
  return n;
}

bool TCPSocket::read(std::string& s, size_t count) {
  char buffer[1024];
  while (count > 0) {
    // Never asks for more than is left, so bytes of a following message stay unread: for 1500, at
    // most 1024 and then the rest.
    ssize_t n = read(buffer, count < sizeof buffer ? count : sizeof buffer);
    if (n == 0) return false;
    s.append(buffer, static_cast<size_t>(n));
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool TCPSocket::read(std::string& s) {
  char buffer[1024];
  ssize_t n = read(buffer, sizeof buffer);
  if (n == 0) return false;
  s.append(buffer, static_cast<size_t>(n));
  return true;
}

bool TCPSocket::read_new(std::string& s) {
  s.clear();
  return read(s);
}

bool TCPSocket::read_all(std::string& s) {
  // A failed read leaves the loop as a SocketError, with what came before still in s.
  while (read(s)) {
  }
  return false;
}

}  // namespace Torvex::Net
