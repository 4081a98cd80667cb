#pragma once

#include "net/net/end_point.h"
#include "net/ssl/tcp_socket.h"

namespace Torvex::Net {
class TCPClient;
}

namespace Torvex::SSL {

class Context;

// A TCP client that runs the TLS client handshake once connected; with no
// context it is plain TCP. Nothing is thrown or logged here (the context
// logs a failed handshake): the owner tests `connected`. A failed handshake
// closes the socket. Threads: as Net::TCPSocket.
class TCPClient : public TCPSocket {
public:
  TCPClient(Context* ctx, int fd, Net::EndPoint remote);  // already connected
  TCPClient(Context* ctx, Net::EndPoint remote);
  TCPClient(Context* ctx, Net::EndPoint remote, int timeout);
  TCPClient(Context* ctx, Net::EndPoint local, Net::EndPoint remote);
  TCPClient(Context* ctx, Net::EndPoint local, Net::EndPoint remote, int timeout);
  TCPClient(Context* ctx, Net::EndPoint local, Net::EndPoint remote, int timeout, int ttl);

  Net::EndPoint server;
  bool connected = false;

private:
  TCPClient(Context* ctx, Net::TCPClient&& client);
  void connect_ssl(Context* ctx);
};

}  // namespace Torvex::SSL
