#include "support/udp_receiver.h"

#include <sys/socket.h>

namespace TestSupport {

UdpReceiver::UdpReceiver() : socket(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0)) {
  socket.set_timeout(2);
  // Beyond the system's limit only for root.
  const int room = 4 << 20;
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
}

std::string UdpReceiver::next() {
  char buffer[65536];
  const ssize_t n = socket.crecvfrom(buffer, sizeof buffer, 0, nullptr);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

bool UdpReceiver::nothing_waiting() {
  char byte;
  return socket.crecvfrom(&byte, 1, MSG_DONTWAIT, nullptr) < 0;
}

}  // namespace TestSupport
