#pragma once

#include "net/net/tcp_socket.h"

namespace Torvex::Net {

// A TCP socket that connects when constructed. Nothing is thrown or logged:
// the owner tests `connected` (errno tells why right after construction).
// A time-out bounds the connect only; it is removed again afterwards.
// Threads: as Socket.
class TCPClient : public TCPSocket {
public:
  EndPoint server;
  bool connected = false;

  TCPClient(int fd, EndPoint remote);  // an already connected descriptor
  explicit TCPClient(EndPoint remote);
  TCPClient(EndPoint remote, int timeout);
  TCPClient(EndPoint local, EndPoint remote);
  TCPClient(EndPoint local, EndPoint remote, int timeout);
  TCPClient(EndPoint local, EndPoint remote, int timeout, int ttl);

private:
  void connect();
  void bind_and_connect(EndPoint local);
  void clear_timeout();
};

}  // namespace Torvex::Net
