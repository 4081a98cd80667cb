/*
 * Provides loopback TCP sockets for tests: a connected pair, a bare listener, and a bounded read.
 * Both socket types start from a listener on a port the kernel picks, so parallel tests do not
 * collide. The pair connects and accepts on one thread, which works because the kernel completes
 * the handshake into the listener's backlog before accept is called. Descriptors belong to their
 * object until released.
 */
#include "support/tcp_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace TestSupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

std::runtime_error failure(const char* what) {
  return std::runtime_error(what + std::string(": ") + std::strerror(errno));
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back into
// port for the caller to connect to.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw failure("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A signal that interrupts the connect (a fuzzer's timer, on a busy
// machine where the handshake is not done within the call) leaves the
// connection being made: it is waited for, not given up.
bool connect_through_signals(int fd, const sockaddr_in& to) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINTR) return false;
  for (;;) {
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      errno = ready == 0 ? ETIMEDOUT : errno;
      return false;
    }
    // Writable only says that the attempt is over; SO_ERROR says how it went. The result goes into
    // errno, where failure() looks for the reason.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error;
    return error == 0;
  }
}

}  // namespace

TCPPair::TCPPair() {
  int port = 0;
  int listener = listen_loopback(port);
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (client < 0 || !connect_through_signals(client, a)) {
    // The message is built before the closes, since close may change errno.
    const std::runtime_error error = failure("cannot connect on 127.0.0.1");
    ::close(listener);
    if (client >= 0) ::close(client);
    throw error;
  }
  do server = ::accept(listener, nullptr, nullptr);
  while (server < 0 && errno == EINTR);
  ::close(listener);
}

TCPPair::~TCPPair() {
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
}

// The caller owns the returned descriptor. Setting the member to -1 keeps the destructor from
// closing it, and a second release returns -1.
int TCPPair::release_client() {
  int fd = client;
  client = -1;
  return fd;
}

int TCPPair::release_server() {
  int fd = server;
  server = -1;
  return fd;
}

Listener::Listener() {
  int port = 0;
  fd = listen_loopback(port);
  address = Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), port);
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

std::string receive_bytes(int fd, std::size_t n, double idle_seconds) {
  std::string got;
  char buffer[65536];
  while (got.size() < n) {
    pollfd wait{fd, POLLIN, 0};
    // The timeout starts afresh for each chunk, so it limits silence and not the whole transfer. A
    // timeout or a failed poll ends the read with what has come so far.
    if (::poll(&wait, 1, static_cast<int>(idle_seconds * 1000)) <= 0) break;
    // Never takes more than was asked for: with n = 70000 and a full first read of 65536 bytes,
    // the next asks for at most 4464, and later bytes stay in the socket.
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<std::size_t>(r));
  }
  return got;
}

}  // namespace TestSupport
