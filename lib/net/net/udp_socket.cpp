/*
 * Opens IPv4 datagram sockets and moves whole datagrams through them. The plain constructor
 * creates the socket; the others delegate to it, then bind or connect, and close it again when
 * that step fails. The c-prefixed calls retry after a signal and report failure as a negative
 * result with errno set, while sendmsg, sendto and recvfrom call them and turn that result into a
 * SocketError.
 */
#include "net/net/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/net/socket_address.h"

namespace Torvex::Net {

UDPSocket::UDPSocket() : Socket(::socket(AF_INET, SOCK_DGRAM, 0)) {}

UDPSocket::UDPSocket(EndPoint local) : UDPSocket() {
  if (fd != -1 && !bind(local)) close();
}

UDPSocket::UDPSocket(int port) : UDPSocket() {
  if (fd != -1 && !bind(port)) close();
}

UDPSocket::UDPSocket(EndPoint local, EndPoint remote) : UDPSocket(local) {
  // A failed bind in the delegated constructor has already left fd at -1, so connect is skipped
  // then.
  if (fd != -1 && !connect(remote)) close();
}

UDPSocket::UDPSocket(ConnectTo, EndPoint remote) : UDPSocket() {
  if (fd != -1 && !connect(remote)) close();
}

bool UDPSocket::connect(EndPoint remote) {
  sockaddr_in a = to_sockaddr(remote);
  // On a datagram socket this exchanges nothing with the peer: the kernel only records the
  // address, so success does not show that anyone listens there.
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int UDPSocket::csendmsg(struct iovec* iov, int count, int flags, EndPoint to) {
  sockaddr_in a = to_sockaddr(to);
  msghdr header{};
  header.msg_name = &a;
  header.msg_namelen = sizeof a;
  header.msg_iov = iov;
  // A negative count would become a huge unsigned length; as 0 it sends an empty datagram.
  header.msg_iovlen = count > 0 ? count : 0;
  ssize_t n;
  do n = ::sendmsg(fd, &header, flags);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int UDPSocket::csendto(const void* buf, size_t len, int flags, EndPoint to) {
  sockaddr_in a = to_sockaddr(to);
  ssize_t n;
  do n = ::sendto(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

ssize_t UDPSocket::crecvfrom(void* buf, size_t len, int flags, EndPoint* from) {
  sockaddr_in a{};
  socklen_t alen;
  ssize_t n;
  do {
    // recvfrom overwrites the length with the size of the address it stored, so it is set anew for
    // each try.
    alen = sizeof a;
    n = ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&a), &alen);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && from) *from = from_sockaddr(a);
  return n;
}

int UDPSocket::sendmsg(struct iovec* iov, int count, int flags, EndPoint to) {
  int n = csendmsg(iov, count, flags, to);
  if (n < 0) throw SocketError(errno);
  return n;
}

int UDPSocket::sendto(const void* buf, size_t len, int flags, EndPoint to) {
  int n = csendto(buf, len, flags, to);
  if (n < 0) throw SocketError(errno);
  return n;
}

ssize_t UDPSocket::recvfrom(void* buf, size_t len, int flags, EndPoint* from) {
  ssize_t n = crecvfrom(buf, len, flags, from);
  if (n < 0) throw SocketError(errno);
  return n;
}

void UDPSocket::set_multicast_ttl(int ttl) { setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl); }

int UDPSocket::enable_broadcast() {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

bool UDPSocket::membership(int option, IPAddress group) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group.address);
  // A zero address and a zero index leave the choice of interface to the kernel.
  request.imr_address.s_addr = 0;
  request.imr_ifindex = 0;
  return setsockopt(fd, IPPROTO_IP, option, &request, sizeof request) == 0;
}

bool UDPSocket::join_multicast(IPAddress group) { return membership(IP_ADD_MEMBERSHIP, group); }
bool UDPSocket::leave_multicast(IPAddress group) { return membership(IP_DROP_MEMBERSHIP, group); }

}  // namespace Torvex::Net
