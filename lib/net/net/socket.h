#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string>

#include "net/net/end_point.h"
#include "net/net/ip_address.h"
#include "net/net/socket_error.h"

namespace Torvex::Net {

// Thin owner of one IPv4 socket descriptor. Raw calls (c...) return the
// system result with errno set; their twins throw SocketError instead.
// Sends and receives repeat on EINTR.
//
// Threads: one owner thread reads, writes and closes. Another thread may
// only call shutdown() to make the owner's blocked calls return; it never
// closes, since the descriptor number could be reused under the owner.
class Socket {
public:
  int fd = -1;  // -1 once closed or when creation failed

  explicit Socket(int fd_) : fd(fd_) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void close();

  int csend(const void* buf, size_t len, int flags);
  ssize_t crecv(void* buf, size_t len, int flags);
  // Sends the whole of every buffer over a stream; the array is consumed in
  // place and afterwards describes nothing (or the unsent rest on failure).
  // The result is the byte count of the last sendmsg, the one that
  // completed the transfer, or negative.
  int csendmsg(struct iovec* iov, int count, int flags);

  int send(const void* buf, size_t len, int flags);
  ssize_t recv(void* buf, size_t len, int flags);
  int sendmsg(struct iovec* iov, int count, int flags);

  int set_timeout(int seconds);
  void set_tos(int tos);
  int set_priority(int priority);
  void set_ttl(int ttl);
  void enable_reuse();
  void enable_keepalive();
  void go_nonblocking();
  int go_blocking();

  bool bind(EndPoint address);
  bool bind(int port);
  EndPoint local_endpoint() const;
  EndPoint remote_endpoint() const;

  bool wait_readable(int seconds);
  bool wait_writable(int seconds);
  void shutdown();
  void shutdown_write();

  // The hardware address the ARP table holds for ip; "" when unknown. An
  // empty interface name tries every interface but loopback and aliases.
  std::string get_mac(IPAddress ip, const std::string& interface);

private:
  void set_int_option(int level, int option, int value);
  bool wait_for(short events, int seconds);
  std::string arp_lookup(IPAddress ip, const std::string& interface);
};

}  // namespace Torvex::Net
