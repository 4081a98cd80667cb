#pragma once

#include "net/net/tcp_socket.h"

#include <memory>
#include <string>

namespace Torvex::SSL {

class Connection;

// A TCP socket whose raw read and write go through a TLS session when it has
// one, so every read and write operation of a TCP socket (and the TCP stream
// buffer) works unchanged over TLS. Threads: as Net::TCPSocket.
class TCPSocket : public Net::TCPSocket {
public:
  // Takes over the descriptor and the session; conn null means plain TCP.
  TCPSocket(int fd, std::unique_ptr<Connection> conn);
  // Ends the session, then closes the descriptor.
  ~TCPSocket() override;

  ssize_t cread(void* buf, size_t count) override;
  ssize_t cwrite(const void* buf, size_t count) override;
  size_t buffered() const override;

  // Common name of the peer's verified certificate; "" for plain TCP.
  std::string get_peer_cn() const;

protected:
  std::unique_ptr<Connection> conn;  // null for plain TCP
};

}  // namespace Torvex::SSL
