#pragma once

#include <memory>

namespace Torvex::SSL {

class Connection;

// A factory of TLS sessions on connected descriptors. Built once at start-up,
// then shared read-only by every worker thread of every TLS server.
class Context {
public:
  virtual ~Context() = default;

  // Runs the server side of the handshake on an accepted descriptor. A new
  // connection, or null on failure; the descriptor stays open either way and
  // belongs to the caller. Callers need net/ssl/connection.h to drop one.
  virtual std::unique_ptr<Connection> accept_connection(int fd) = 0;
  // The client side, on a connected descriptor; null on failure.
  virtual std::unique_ptr<Connection> connect_connection(int fd) = 0;
};

}  // namespace Torvex::SSL
