#include "net/net/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/log/stream.h"

namespace Torvex::Net {

namespace {

// The first refusal of segmentation offload in the process is worth a line;
// with a thousand streams on one route, the rest would only repeat it.
std::atomic<bool> refusal_logged{false};

// Errors by which a kernel or route says it will not segment: an unknown
// control message or option, no checksum offload on the device, a segment
// larger than the route's MTU.
bool is_refusal(int error) {
  return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

DatagramBatch::DatagramBatch(std::size_t datagrams, std::size_t size, Mode how)
    : mode(how),
      max_datagrams(std::max<std::size_t>(datagrams, 1)),
      max_size(size),
      arena(max_datagrams * size),
      ends(max_datagrams),
      vectors(max_datagrams),
      messages(max_datagrams) {}

bool DatagramBatch::add(const iovec* parts, std::size_t n) {
  if (count == max_datagrams) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length += parts[i].iov_len;
  if (length > max_size) return false;
  std::size_t at = count ? ends[count - 1] : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (parts[i].iov_len) std::memcpy(arena.data() + at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  ends[count++] = static_cast<std::uint32_t>(at);
  return true;
}

void DatagramBatch::clear() { count = 0; }

bool DatagramBatch::one_size() const {
  const std::uint32_t first = ends[0];
  if (first == 0) return false;
  for (std::size_t i = 1; i + 1 < count; ++i)
    if (ends[i] - ends[i - 1] != first) return false;
  // The kernel lets the last segment be shorter, never longer.
  return count < 2 || ends[count - 1] - ends[count - 2] <= first;
}

std::size_t DatagramBatch::send(int fd, const sockaddr_in& to) {
  if (count == 0) return 0;
  if (count == 1) return send_single(fd, to);
  if (mode == Mode::SEGMENT && one_size()) {
    int refusal = 0;
    const std::size_t calls = send_segmented(fd, to, refusal);
    if (!refusal) return calls;
    mode = Mode::MULTIPLE;
    if (!refusal_logged.exchange(true)) {
      Log::Summary log;
      log << "UDP segmentation offload refused (" << std::strerror(refusal)
          << ") - sending datagram batches with sendmmsg" << std::endl;
    }
    return calls + send_multiple(fd, to);
  }
  return send_multiple(fd, to);
}

std::size_t DatagramBatch::send_segmented(int fd, const sockaddr_in& to, int& refusal) {
  const std::uint32_t segment = ends[0];
  const std::size_t per_call = std::min(MAX_SEGMENTS, MAX_PAYLOAD / segment);
  std::size_t calls = 0;
  for (std::size_t first = 0; first < count; first += per_call) {
    const std::size_t last = std::min(count, first + per_call);
    const std::uint32_t begin = first ? ends[first - 1] : 0;
    iovec whole{arena.data() + begin, ends[last - 1] - begin};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_in*>(&to);
    header.msg_namelen = sizeof to;
    header.msg_iov = &whole;
    header.msg_iovlen = 1;
    // One datagram needs no segmentation, and a kernel without offload
    // still takes it.
    if (last - first > 1) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    ssize_t n;
    do n = ::sendmsg(fd, &header, 0);
    while (n < 0 && errno == EINTR);
    ++calls;
    if (n < 0 && first == 0 && last - first > 1 && is_refusal(errno)) {
      refusal = errno;
      return calls;
    }
  }
  return calls;
}

std::size_t DatagramBatch::send_multiple(int fd, const sockaddr_in& to) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t begin = i ? ends[i - 1] : 0;
    vectors[i] = iovec{arena.data() + begin, ends[i] - begin};
    msghdr& header = messages[i].msg_hdr;
    header = msghdr{};
    header.msg_name = const_cast<sockaddr_in*>(&to);
    header.msg_namelen = sizeof to;
    header.msg_iov = &vectors[i];
    header.msg_iovlen = 1;
  }
  std::size_t calls = 0;
  std::size_t next = 0;
  while (next < count) {
    const int n = ::sendmmsg(fd, messages.data() + next, static_cast<unsigned>(count - next), 0);
    ++calls;
    if (n < 0 && errno == EINTR) continue;
    // sendmmsg fails only for its first datagram: that one is lost, as a
    // refused sendmsg would lose it, and the rest are tried.
    next += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return calls;
}

std::size_t DatagramBatch::send_single(int fd, const sockaddr_in& to) {
  ssize_t n;
  do n = ::sendto(fd, arena.data(), ends[0], 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  while (n < 0 && errno == EINTR);
  return 1;
}

}  // namespace Torvex::Net
