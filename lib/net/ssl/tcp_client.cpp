/*
 * Adds a TLS session to a TCP connection that is already made. Constructors without a descriptor
 * argument let a temporary Net::TCPClient do the connecting, then take over its descriptor and
 * outcome; both routes end in connect_ssl.
 */
#include "net/ssl/tcp_client.h"

#include "net/net/tcp_client.h"
#include "net/ssl/connection.h"
#include "net/ssl/context.h"

namespace Torvex::SSL {

TCPClient::TCPClient(Context* ctx, int fd_, Net::EndPoint remote)
    : TCPSocket(fd_, nullptr), server(remote), connected(true) {
  connect_ssl(ctx);
}

TCPClient::TCPClient(Context* ctx, Net::EndPoint remote) : TCPClient(ctx, Net::TCPClient(remote)) {}

TCPClient::TCPClient(Context* ctx, Net::EndPoint remote, int timeout)
    : TCPClient(ctx, Net::TCPClient(remote, timeout)) {}

TCPClient::TCPClient(Context* ctx, Net::EndPoint local, Net::EndPoint remote)
    : TCPClient(ctx, Net::TCPClient(local, remote)) {}

TCPClient::TCPClient(Context* ctx, Net::EndPoint local, Net::EndPoint remote, int timeout)
    : TCPClient(ctx, Net::TCPClient(local, remote, timeout)) {}

TCPClient::TCPClient(Context* ctx, Net::EndPoint local, Net::EndPoint remote, int timeout, int ttl)
    : TCPClient(ctx, Net::TCPClient(local, remote, timeout, ttl)) {}

// The plain client gives its descriptor up, so only this object closes it.
TCPClient::TCPClient(Context* ctx, Net::TCPClient&& client)
    : TCPSocket(client.fd, nullptr), server(client.server), connected(client.connected) {
  client.fd = -1;
  connect_ssl(ctx);
}

void TCPClient::connect_ssl(Context* ctx) {
  // Without a context conn stays null and the socket works as plain TCP; without a connection
  // there is nothing to run a handshake on.
  if (!ctx || !connected) return;
  conn = ctx->connect_connection(fd);
  if (!conn) {
    // The context leaves the descriptor open after a failed handshake, so it is closed here.
    close();
    connected = false;
  }
}

}  // namespace Torvex::SSL
