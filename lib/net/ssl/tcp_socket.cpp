#include "net/ssl/tcp_socket.h"

#include "foundation/mt/cancel_guard.h"
#include "net/ssl/connection.h"

namespace Torvex::SSL {

TCPSocket::TCPSocket(int fd_, std::unique_ptr<Connection> conn_) : Net::TCPSocket(fd_), conn(std::move(conn_)) {}

TCPSocket::~TCPSocket() {
  // The closing alert needs the descriptor, which the base closes after this.
  // Its write is a cancellation point; a pending cancel must not act inside
  // a destructor, where it would end the process.
  MT::CancelGuard hold;
  conn.reset();
}

ssize_t TCPSocket::cread(void* buf, size_t count) {
  if (!conn) return Net::TCPSocket::cread(buf, count);
  if (fd == -1) return -1;
  // Decrypted data already held needs no wait for the descriptor.
  if (conn->pending() == 0 && !wait_for_deadline()) return -1;
  return conn->read(buf, count);
}

size_t TCPSocket::buffered() const { return conn ? conn->pending() : 0; }

ssize_t TCPSocket::cwrite(const void* buf, size_t count) {
  if (!conn) return Net::TCPSocket::cwrite(buf, count);
  if (fd == -1) return -1;
  return conn->write(buf, count);
}

std::string TCPSocket::get_peer_cn() const { return conn ? conn->get_peer_cn() : ""; }

}  // namespace Torvex::SSL
