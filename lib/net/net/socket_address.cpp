/*
 * Converts address and port between host and network byte order; to_sockaddr zeroes the remaining
 * fields and keeps the port's low 16 bits.
 */
#include "net/net/socket_address.h"

#include <arpa/inet.h>

namespace Torvex::Net {

sockaddr_in to_sockaddr(const EndPoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.host.address);
  a.sin_port = htons(static_cast<uint16_t>(e.port));
  return a;
}

EndPoint from_sockaddr(const sockaddr_in& a) {
  return EndPoint(IPAddress(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

}  // namespace Torvex::Net
