#pragma once

#include "net/ssl/connection.h"

typedef struct ssl_st SSL;

namespace Torvex::SSL_OpenSSL {

// A TLS session on OpenSSL, made by Context after a successful handshake.
// The descriptor stays blocking; the thread that serves the connection is
// the only one to use it.
class Connection : public SSL::Connection {
public:
  // Takes ownership of `ssl`.
  explicit Connection(::SSL* ssl);
  // Sends the closing alert without waiting for the peer's; the descriptor
  // is left to the socket that holds it.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int read(void* buf, std::size_t count) override;
  int write(const void* buf, std::size_t count) override;
  std::size_t pending() override;
  std::string get_peer_cn() override;

private:
  ::SSL* ssl;
};

}  // namespace Torvex::SSL_OpenSSL
