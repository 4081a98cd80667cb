/*
 * Ties a connection's descriptor, socket and buffered stream together, so that the descriptor is
 * closed once.
 */
#include "net/net/tcp_connection.h"

#include <unistd.h>

namespace Torvex::Net {

namespace {

constexpr int BUFFER_SIZE = 1024;

}  // namespace

TCPConnection::~TCPConnection() {
  stream.reset();
  if (!socket && fd != -1) ::close(fd);
}

void TCPConnection::attach(std::unique_ptr<TCPSocket> made) {
  // Stored first, because the stream is built on *socket.
  socket = std::move(made);
  stream = std::make_unique<TCPStream>(*socket, BUFFER_SIZE, BUFFER_SIZE);
}

}  // namespace Torvex::Net
