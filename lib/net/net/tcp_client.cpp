/*
 * Connects a TCP socket during construction, after any time-out, TTL and local address have been
 * set, since these must be in place before the handshake starts. A failure at any step leaves
 * connected false.
 */
#include "net/net/tcp_client.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/net/socket_address.h"

namespace Torvex::Net {

TCPClient::TCPClient(int fd_, EndPoint remote) : TCPSocket(fd_), server(remote), connected(true) {}

TCPClient::TCPClient(EndPoint remote) : server(remote) {
  if (fd != -1) connect();
}

TCPClient::TCPClient(EndPoint remote, int timeout) : server(remote) {
  if (fd == -1) return;
  set_timeout(timeout);
  connect();
  clear_timeout();
}

TCPClient::TCPClient(EndPoint local, EndPoint remote) : server(remote) {
  if (fd != -1) bind_and_connect(local);
}

TCPClient::TCPClient(EndPoint local, EndPoint remote, int timeout) : server(remote) {
  if (fd == -1) return;
  set_timeout(timeout);
  bind_and_connect(local);
  clear_timeout();
}

TCPClient::TCPClient(EndPoint local, EndPoint remote, int timeout, int ttl) : server(remote) {
  if (fd == -1) return;
  set_timeout(timeout);
  set_ttl(ttl);
  bind_and_connect(local);
  clear_timeout();
}

void TCPClient::connect() {
  sockaddr_in a = to_sockaddr(server);
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The connect's errno must survive for the owner to read.
void TCPClient::clear_timeout() {
  int saved = errno;
  // Zero lifts the limit, so later reads and writes are not bound by the connect's time-out.
  set_timeout(0);
  errno = saved;
}

void TCPClient::bind_and_connect(EndPoint local) {
  // Must come before bind, which could otherwise be refused while old connections from the same
  // local address linger in TIME_WAIT.
  enable_reuse();
  if (bind(local)) connect();
}

}  // namespace Torvex::Net
