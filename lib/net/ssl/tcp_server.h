#pragma once

#include "net/net/end_point.h"
#include "net/net/tcp_server.h"
#include "net/ssl/client_details.h"
#include "net/ssl/tcp_socket.h"

namespace Torvex::SSL {

class Context;

// A TCP server that runs the TLS handshake for every accepted connection on
// the worker that serves it, then hands the subclass the TLS socket and the
// client's details. With no context it serves plain TCP through the same
// path. Threads: those of Net::TCPServer; `process` runs on a worker.
class TCPServer : public Net::TCPServer {
public:
  // ctx is not owned and must outlive the server; null for plain TCP.
  TCPServer(Context* ctx, Net::EndPoint address, int backlog, int min_spare, int max_threads);

  // Serves one connection; does nothing by default.
  virtual void process(SSL::TCPSocket& socket, ClientDetails& client);

protected:
  void process(Net::TCPSocket& socket, Net::EndPoint client) override;
  // Null when the handshake fails: the worker then closes the descriptor
  // and the client gets no response.
  std::unique_ptr<Net::TCPSocket> create_client_socket(int fd) override;

  Context* const ctx;
};

}  // namespace Torvex::SSL
