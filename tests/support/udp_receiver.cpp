/*
 * Takes data off sockets together with the kernel's arrival stamps, and relates the bytes to
 * times. stamp_arrivals has to be called on a socket before its reads carry stamps; take_stamped
 * and take_waiting then read, and both turn control messages into fields through one helper.
 * SocketDrain runs these reads on its own thread and hands the results over under a mutex. A test
 * appends the data to a ReceivedRun, whose byte offsets are the common key: arrival_of_packet,
 * RtpDueTimes and pcr_arrivals look times up by them.
 */
#include "support/udp_receiver.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>

#include "media/mpeg/clock.h"
#include "net/net/socket_address.h"
#include "support/ts_packets.h"

namespace TestSupport {

UdpReceiver::UdpReceiver(int room) : socket(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0)) {
  socket.set_timeout(2);
  // The forced option passes the system's limit but needs the privilege. The plain one is cut to
  // that limit without an error, which is why room() asks for the outcome.
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  stamp_arrivals(socket.fd);
}

int UdpReceiver::room() const {
  int given = 0;
  socklen_t length = sizeof given;
  ::getsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &given, &length);
  // The kernel doubles what it is asked for, for its overhead.
  return given / 2;
}

int UdpReceiver::room_for(double bytes, int datagram) {
  // A datagram's buffer takes 832 bytes for 188 of data and 2,304 for 1,316
  // on loopback: twice the data and 1 KiB more is ample, and the kernel
  // doubles what it is asked for on top.
  const double datagrams = std::ceil(bytes / datagram);
  // For 1,316 bytes this is (2,632 + 1,024) / 2 = 1,828 a datagram, so 1,000 of them ask for
  // 1,828,000. The cap keeps the cast in range, and the kernel's doubled value within an int.
  return static_cast<int>(std::min(datagrams * (2.0 * datagram + 1024) / 2, double{INT_MAX / 2}));
}

void stamp_arrivals(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

std::string UdpReceiver::next() {
  char buffer[65536];
  const ssize_t n = socket.crecvfrom(buffer, sizeof buffer, 0, nullptr);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A datagram that does wait is used up by this: one byte of it is read and the rest is lost.
bool UdpReceiver::nothing_waiting() {
  char byte;
  return socket.crecvfrom(&byte, 1, MSG_DONTWAIT, nullptr) < 0;
}

UdpReceiver::Stamped UdpReceiver::take_stamped(bool wait) { return TestSupport::take_stamped(socket.fd, wait); }

namespace {

// Room for the messages a stamped socket's reads carry.
struct Control {
  // Holds both messages at once; in a smaller buffer the kernel would cut them short and the stamp
  // or the count could be missing.
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
};

// A read of `length` bytes of `buffer`, with what its control messages say.
UdpReceiver::Stamped stamped(const char* buffer, std::size_t length, msghdr& message) {
  UdpReceiver::Stamped datagram;
  datagram.data.assign(buffer, length);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      datagram.arrived = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
    } else if (c->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&datagram.dropped, CMSG_DATA(c), sizeof datagram.dropped);
    }
  }
  return datagram;
}

}  // namespace

UdpReceiver::Stamped take_stamped(int fd, bool wait) {
  char buffer[65536];
  Control control;
  iovec part{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  const ssize_t n = ::recvmsg(fd, &message, wait ? 0 : MSG_DONTWAIT);
  if (n <= 0) {
    UdpReceiver::Stamped none;
    // Tells an empty queue from a stream's end (n is 0) or a failure; SocketDrain gives up a
    // stream by this.
    none.timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return none;
  }
  return stamped(buffer, static_cast<std::size_t>(n), message);
}

double steady_arrival(double stamp) {
  using namespace std::chrono;
  // The stamp's age on the real-time clock is taken off the steady clock's present: stamp 1000.0
  // at real time 1000.5 and steady time 50.5 gives 50.0.
  return stamp - duration<double>(system_clock::now().time_since_epoch()).count() +
         duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<UdpReceiver::Stamped> take_waiting(int fd, std::size_t most) {
  constexpr std::size_t LARGEST = 2048;
  // Made once a thread: a receiver emptied many times a second must not
  // spend its time clearing them.
  thread_local std::vector<char> space;
  thread_local std::vector<Control> controls;
  thread_local std::vector<iovec> parts;
  thread_local std::vector<mmsghdr> headers;
  if (space.size() < most * LARGEST) {
    space.resize(most * LARGEST);
    controls.resize(most);
    parts.resize(most);
    headers.resize(most);
  }
  // Set again on every call: the kernel overwrites msg_controllen with the length it used, and a
  // resize may have moved the buffers that the headers point at.
  for (std::size_t k = 0; k < most; ++k) {
    parts[k] = {space.data() + k * LARGEST, LARGEST};
    headers[k].msg_hdr.msg_iov = &parts[k];
    headers[k].msg_hdr.msg_iovlen = 1;
    headers[k].msg_hdr.msg_control = controls[k].bytes;
    headers[k].msg_hdr.msg_controllen = sizeof controls[k].bytes;
  }
  std::vector<UdpReceiver::Stamped> taken;
  const int got = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
  // got is -1 when nothing waits, and must be tested before the cast makes it a huge count.
  for (std::size_t k = 0; got > 0 && k < static_cast<std::size_t>(got); ++k)
    taken.push_back(stamped(space.data() + k * LARGEST, headers[k].msg_len, headers[k].msg_hdr));
  return taken;
}

// The thread is the last member, so the others, which run() uses at once, are made before it
// starts.
SocketDrain::SocketDrain(std::vector<int> sockets)
    : fds(std::move(sockets)), taken(fds.size()), thread([this] { run(); }) {}

SocketDrain::~SocketDrain() {
  // The thread sees this after its present round, at most 20 ms of it spent in poll. The sockets
  // must stay open until the join and are not closed here.
  stopping = true;
  thread.join();
}

std::vector<UdpReceiver::Stamped> SocketDrain::take(std::size_t k) {
  std::lock_guard<std::mutex> guard(mutex);
  return std::exchange(taken[k], {});
}

void SocketDrain::run() {
  const sched_param lowest{sched_get_priority_min(SCHED_RR)};
  pthread_setschedparam(pthread_self(), SCHED_RR, &lowest);
  std::vector<pollfd> waits;
  std::vector<bool> datagrams;
  for (const int fd : fds) {
    int type = 0;
    socklen_t length = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    waits.push_back({fd, POLLIN, 0});
    datagrams.push_back(type == SOCK_DGRAM);
  }
  while (!stopping) {
    if (::poll(waits.data(), waits.size(), 20) <= 0) continue;
    // A batch from each socket in turn: one that its sender keeps full
    // must not leave the others unread.
    for (std::size_t k = 0; k < waits.size(); ++k) {
      if (waits[k].revents == 0) continue;
      std::vector<UdpReceiver::Stamped> got;
      // A hang-up alone is not an end, as a stream may still hold unread bytes; the read that
      // returns 0 shows the end.
      bool ended = (waits[k].revents & (POLLERR | POLLNVAL)) != 0;
      if (datagrams[k]) {
        got = take_waiting(waits[k].fd, 256);
      } else if (auto read = take_stamped(waits[k].fd); !read.data.empty()) {
        got.push_back(std::move(read));
      } else {
        ended |= !read.timed_out;  // the stream's end, or a failure
      }
      // A socket is given up only when a read brings nothing, so data ahead of an error still
      // arrive. poll ignores a descriptor of -1, and the entry stays so that k means the same
      // socket.
      if (got.empty()) {
        // Polled again, it would wake the thread at once for good.
        if (ended) waits[k].fd = -1;
        continue;
      }
      std::lock_guard<std::mutex> guard(mutex);
      auto& to = taken[k];
      to.insert(to.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
  }
}

void ReceivedRun::add(const std::string& data, double arrived) {
  arrivals.emplace_back(bytes.size(), arrived);
  bytes += data;
}

double ReceivedRun::arrival_of_packet(std::size_t packet) const {
  // 1e300 sorts after any real arrival, so the step back lands on the last datagram that begins at
  // or before the packet. With datagrams at bytes 0 and 1316, packet 6 (byte 1128) is in the first
  // and packet 7 (byte 1316) in the second.
  const auto after = std::upper_bound(arrivals.begin(), arrivals.end(), std::make_pair(packet * 188, 1e300));
  return after == arrivals.begin() ? 0.0 : std::prev(after)->second;
}

std::string RtpDueTimes::take(const char* packet, std::size_t length, std::size_t at) {
  const auto* rtp = reinterpret_cast<const std::uint8_t*>(packet);
  if (length < 12) return "";
  // The fixed 12 bytes, 4 for each contributing source, then any extension: one source and a
  // two-word extension make 12 + 4 + 4 + 8 = 28.
  std::size_t header = 12 + 4 * (rtp[0] & 0x0Fu);
  if ((rtp[0] & 0x10) && header + 4 <= length) header += 4 + 4 * (rtp[header + 2] << 8 | rtp[header + 3]);
  if (header > length) return "";
  const std::uint32_t stamp = static_cast<std::uint32_t>(rtp[4]) << 24 | static_cast<std::uint32_t>(rtp[5]) << 16 |
                              static_cast<std::uint32_t>(rtp[6]) << 8 | rtp[7];
  // The signed difference carries the count across the wrap: from 0xFFFFFFF0 to 0x10 is +32. It
  // also lets a stamp step back, and holds for steps under 2^31 ticks.
  ticks += units.empty() ? stamp : static_cast<std::int32_t>(stamp - last);
  last = stamp;
  units.emplace_back(at, static_cast<double>(ticks) / 90000);
  return std::string(packet + header, length - header);
}

std::pair<std::size_t, double> RtpDueTimes::unit_of(std::size_t byte) const {
  const auto after = std::upper_bound(units.begin(), units.end(), std::make_pair(byte, 1e300));
  return after == units.begin() ? std::make_pair(std::size_t{0}, std::nan("")) : *std::prev(after);
}

std::vector<PcrArrival> pcr_arrivals(const ReceivedRun& run) {
  constexpr double wrap = static_cast<double>(Torvex::MPEG::PCR_MODULUS) / Torvex::MPEG::PCR_RATE;
  std::vector<PcrArrival> found;
  double unwrapped = 0;
  for (const auto& pcr : inspect_ts(run.bytes).pcrs) {
    double seconds = pcr.seconds + unwrapped;
    // Only a fall of more than half the clock's range counts as a wrap; a smaller step back is
    // kept as it came.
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
  // Points into the member copy, not `text`, so the caller's string may go before the send.
  part = iovec{data.data(), data.size()};
  header.msg_name = &to;
  header.msg_namelen = sizeof to;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
}

}  // namespace TestSupport
