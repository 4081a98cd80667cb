/*
 * Wraps the system calls on one IPv4 descriptor. Data goes through the raw calls, which repeat on
 * EINTR; the throwing twins call those and turn a negative result into a SocketError carrying
 * errno. Addresses pass through to_sockaddr and from_sockaddr on their way to and from the kernel.
 * The methods share fd, which close() sets to -1, so a later call fails instead of reaching a
 * descriptor that has reused the number.
 */
#include "net/net/socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/mt/cancel_guard.h"
#include "net/net/io_vector.h"
#include "net/net/socket_address.h"

namespace Torvex::Net {

Socket::~Socket() { close(); }

void Socket::close() {
  // Makes a repeated close harmless, such as the destructor's after an explicit one, and lets an
  // owner give the descriptor away by setting fd to -1, as TCPServer::initiate does.
  if (fd == -1) return;
  {
    // close(2) is a cancellation point and this runs in destructors: a
    // pending cancel acted on here would end the process.
    MT::CancelGuard hold;
    ::close(fd);
  }
  fd = -1;
}

int Socket::csend(const void* buf, size_t len, int flags) {
  ssize_t n;
  do n = ::send(fd, buf, len, flags);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

ssize_t Socket::crecv(void* buf, size_t len, int flags) {
  ssize_t n;
  do n = ::recv(fd, buf, len, flags);
  while (n < 0 && errno == EINTR);
  return n;
}

int Socket::csendmsg(struct iovec* iov, int count, int flags) {
  if (count < 0) count = 0;
  // Entries before `first` are sent already.
  int first = 0;
  // Each pass offers everything still unsent and ends once sendmsg takes all of it. With buffers
  // of 100 and 200 bytes and a first call that takes 150, first becomes 1 and 150 bytes remain; a
  // second call that takes them returns 150, not 300.
  for (;;) {
    msghdr header{};
    header.msg_iov = iov + first;
    header.msg_iovlen = static_cast<size_t>(count - first);
    size_t total = 0;
    for (int i = first; i < count; ++i) total += iov[i].iov_len;
    ssize_t n = ::sendmsg(fd, &header, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<int>(n);
    }
    first += consume_iovec(iov + first, count - first, static_cast<size_t>(n));
    if (static_cast<size_t>(n) == total) return static_cast<int>(n);
  }
}

int Socket::send(const void* buf, size_t len, int flags) {
  int n = csend(buf, len, flags);
  if (n < 0) throw SocketError(errno);
  return n;
}

ssize_t Socket::recv(void* buf, size_t len, int flags) {
  ssize_t n = crecv(buf, len, flags);
  // A result of 0, the peer's end of stream, is returned and not thrown.
  if (n < 0) throw SocketError(errno);
  return n;
}

int Socket::sendmsg(struct iovec* iov, int count, int flags) {
  int n = csendmsg(iov, count, flags);
  if (n < 0) throw SocketError(errno);
  return n;
}

int Socket::set_timeout(int seconds) {
  // Zero seconds means no limit, which is how TCPClient removes its time-out. On Linux the send
  // time-out also bounds a blocking connect.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Socket::set_int_option(int level, int option, int value) { setsockopt(fd, level, option, &value, sizeof value); }

void Socket::set_tos(int tos) { set_int_option(IPPROTO_IP, IP_TOS, tos); }

int Socket::set_priority(int priority) { return setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority); }

void Socket::set_ttl(int ttl) { set_int_option(IPPROTO_IP, IP_TTL, ttl); }
void Socket::enable_reuse() { set_int_option(SOL_SOCKET, SO_REUSEADDR, 1); }
void Socket::enable_keepalive() { set_int_option(SOL_SOCKET, SO_KEEPALIVE, 1); }

void Socket::go_nonblocking() {
  int on = 1;
  ioctl(fd, FIONBIO, &on);
}

int Socket::go_blocking() {
  int off = 0;
  return ioctl(fd, FIONBIO, &off);
}

bool Socket::bind(EndPoint address) {
  // The kernel takes 255.255.255.255, but here it stands for an address
  // that did not resolve: a socket bound there would never be reached.
  if (!address.host.valid()) {
    // No system call has failed here, so errno is set by hand for callers that read it, such as
    // TCPServer::start_listen.
    errno = EADDRNOTAVAIL;
    return false;
  }
  sockaddr_in a = to_sockaddr(address);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool Socket::bind(int port) { return bind(EndPoint(IPAddress(INADDR_ANY), port)); }

EndPoint Socket::local_endpoint() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return EndPoint();
  return from_sockaddr(a);
}

EndPoint Socket::remote_endpoint() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return EndPoint();
  return from_sockaddr(a);
}

// poll rather than select: descriptors above 1023 do not fit an fd_set.
bool Socket::wait_for(short events, int seconds) {
  if (fd < 0) return false;
  pollfd p{fd, events, 0};
  // A time-out (0) and a failed or interrupted poll (-1) both give false. An error or hang-up on
  // the descriptor counts as ready, so the next call on it may still fail. Negative seconds wait
  // without limit.
  return ::poll(&p, 1, seconds * 1000) == 1;
}

bool Socket::wait_readable(int seconds) { return wait_for(POLLIN, seconds); }
bool Socket::wait_writable(int seconds) { return wait_for(POLLOUT, seconds); }

void Socket::shutdown() { ::shutdown(fd, SHUT_RDWR); }
void Socket::shutdown_write() { ::shutdown(fd, SHUT_WR); }

std::string Socket::arp_lookup(IPAddress ip, const std::string& interface) {
  arpreq request{};
  sockaddr_in* pa = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
  pa->sin_family = AF_INET;
  pa->sin_addr.s_addr = htonl(ip.address);
  // The copy stops one byte short of the zeroed field, so a longer name is cut but still
  // terminated.
  std::strncpy(request.arp_dev, interface.c_str(), sizeof request.arp_dev - 1);
  if (ioctl(fd, SIOCGARP, &request) != 0) return "";
  // An entry still being resolved carries no hardware address yet.
  if (!(request.arp_flags & ATF_COM)) return "";
  auto* hw = reinterpret_cast<unsigned char*>(request.arp_ha.sa_data);
  // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  return text;
}

std::string Socket::get_mac(IPAddress ip, const std::string& interface) {
  if (!interface.empty()) return arp_lookup(ip, interface);
  struct if_nameindex* list = if_nameindex();
  if (!list) return "";
  std::string mac;
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
    std::string name = i->if_name;
    if (name == "lo" || name.find(':') != std::string::npos) continue;
    mac = arp_lookup(ip, name);
    if (!mac.empty()) break;
  }
  if_freenameindex(list);
  return mac;
}

}  // namespace Torvex::Net
