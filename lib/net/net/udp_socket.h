#pragma once

#include <string>

#include "net/net/socket.h"

namespace Torvex::Net {

// A datagram socket. Constructors never throw: a failed bind or connect
// leaves fd -1. Threads: as Socket.
class UDPSocket : public Socket {
public:
  UDPSocket();
  explicit UDPSocket(EndPoint local);
  explicit UDPSocket(int port);
  UDPSocket(EndPoint local, EndPoint remote);
  // Connects to remote without binding first (same argument type as the
  // bound form, hence the tag).
  struct ConnectTo {};
  UDPSocket(ConnectTo, EndPoint remote);

  using Socket::csendmsg;
  using Socket::sendmsg;
  // One datagram of all the buffers to `to`; no partial-send handling.
  int csendmsg(struct iovec* iov, int count, int flags, EndPoint to);
  int csendto(const void* buf, size_t len, int flags, EndPoint to);
  // On success `from` (if given) receives the sender; unchanged on failure.
  ssize_t crecvfrom(void* buf, size_t len, int flags, EndPoint* from);

  int sendmsg(struct iovec* iov, int count, int flags, EndPoint to);
  int sendto(const void* buf, size_t len, int flags, EndPoint to);
  ssize_t recvfrom(void* buf, size_t len, int flags, EndPoint* from);

  void set_multicast_ttl(int ttl);
  int enable_broadcast();
  bool join_multicast(IPAddress group);
  bool leave_multicast(IPAddress group);

private:
  bool connect(EndPoint remote);
  bool membership(int option, IPAddress group);
};

}  // namespace Torvex::Net
