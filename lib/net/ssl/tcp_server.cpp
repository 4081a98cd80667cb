#include "net/ssl/tcp_server.h"

#include "net/ssl/connection.h"
#include "net/ssl/context.h"

namespace Torvex::SSL {

TCPServer::TCPServer(Context* ctx_, Net::EndPoint address_, int backlog_, int min_spare, int max_threads)
    : Net::TCPServer(address_, backlog_, min_spare, max_threads), ctx(ctx_) {}

void TCPServer::process(SSL::TCPSocket&, ClientDetails&) {}

void TCPServer::process(Net::TCPSocket& socket, Net::EndPoint client) {
  ClientDetails details{client, ""};
  // Every socket this server makes is a TLS-capable one.
  auto* tls = dynamic_cast<SSL::TCPSocket*>(&socket);
  if (!tls) return;
  details.cert_cn = tls->get_peer_cn();
  process(*tls, details);
}

// The context bounds the whole handshake, so a client that stalls it cannot
// hold the worker.
std::unique_ptr<Net::TCPSocket> TCPServer::create_client_socket(int client_fd) {
  if (!ctx) return std::make_unique<SSL::TCPSocket>(client_fd, nullptr);
  std::unique_ptr<Connection> conn = ctx->accept_connection(client_fd);
  if (!conn) return nullptr;
  return std::make_unique<SSL::TCPSocket>(client_fd, std::move(conn));
}

}  // namespace Torvex::SSL
