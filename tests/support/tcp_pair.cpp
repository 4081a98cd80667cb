#include "support/tcp_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace TestSupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

TCPPair::TCPPair() {
  int port = 0;
  int listener = listen_loopback(port);
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect on 127.0.0.1");
  server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
}

TCPPair::~TCPPair() {
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
}

int TCPPair::release_client() {
  int fd = client;
  client = -1;
  return fd;
}

int TCPPair::release_server() {
  int fd = server;
  server = -1;
  return fd;
}

Listener::Listener() {
  int port = 0;
  fd = listen_loopback(port);
  address = Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), port);
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

std::string receive_bytes(int fd, std::size_t n) {
  std::string got;
  char buffer[65536];
  while (got.size() < n) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) break;
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<std::size_t>(r));
  }
  return got;
}

}  // namespace TestSupport
