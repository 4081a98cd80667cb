#include "support/udp_receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "media/mpeg/clock.h"
#include "net/net/socket_address.h"
#include "support/ts_packets.h"

namespace TestSupport {

UdpReceiver::UdpReceiver() : socket(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0)) {
  socket.set_timeout(2);
  // Beyond the system's limit only for root.
  const int room = 4 << 20;
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  stamp_arrivals(socket.fd);
}

void stamp_arrivals(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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

UdpReceiver::Stamped UdpReceiver::take_stamped(bool wait) { return TestSupport::take_stamped(socket.fd, wait); }

UdpReceiver::Stamped take_stamped(int fd, bool wait) {
  UdpReceiver::Stamped datagram;
  char buffer[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec part{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, wait ? 0 : MSG_DONTWAIT);
  if (n < 0) datagram.timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
  if (n <= 0) return datagram;
  datagram.data.assign(buffer, static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    datagram.arrived = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
  }
  return datagram;
}

void ReceivedRun::add(const std::string& data, double arrived) {
  arrivals.emplace_back(bytes.size(), arrived);
  bytes += data;
}

double ReceivedRun::arrival_of_packet(std::size_t packet) const {
  const auto after = std::upper_bound(arrivals.begin(), arrivals.end(), std::make_pair(packet * 188, 1e300));
  return after == arrivals.begin() ? 0.0 : std::prev(after)->second;
}

std::vector<PcrArrival> pcr_arrivals(const ReceivedRun& run) {
  constexpr double wrap = static_cast<double>(Torvex::MPEG::PCR_MODULUS) / Torvex::MPEG::PCR_RATE;
  std::vector<PcrArrival> found;
  double unwrapped = 0;
  for (const auto& pcr : inspect_ts(run.bytes).pcrs) {
    double seconds = pcr.seconds + unwrapped;
    if (!found.empty() && seconds < found.back().pcr - wrap / 2) {
      unwrapped += wrap;
      seconds += wrap;
    }
    found.push_back({pcr.packet, seconds, run.arrival_of_packet(pcr.packet)});
  }
  return found;
}

OneDatagram::OneDatagram(const std::string& text, const Torvex::Net::EndPoint& where)
    : data(text), to(Torvex::Net::to_sockaddr(where)) {
  part = iovec{data.data(), data.size()};
  header.msg_name = &to;
  header.msg_namelen = sizeof to;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
}

}  // namespace TestSupport
