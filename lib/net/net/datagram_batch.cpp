#include "net/net/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/log/stream.h"
#include "net/net/io_vector.h"

namespace Torvex::Net {

namespace {

// The first refusal of segmentation offload in the process is worth a line;
// with a thousand streams on one route, the rest would only repeat it.
std::atomic<bool> refusal_said{false};

// Errors by which a kernel or route says it will not segment: an unknown
// control message or option, no checksum offload on the device, a segment
// larger than the route's MTU.
bool is_refusal(int error) { return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP; }

}  // namespace

static_assert(DatagramBatch::MAX_SEGMENTS * DatagramBatch::MAX_PARTS <= IOV_MAX,
              "one offload send must fit the kernel's gather limit");

DatagramBatch::DatagramBatch(std::size_t max_count, std::size_t size, std::size_t limit, Mode how)
    : mode(how),
      max_datagrams(std::max<std::size_t>(max_count, 1)),
      max_size(size),
      copy_limit(limit),
      copies(std::make_unique_for_overwrite<unsigned char[]>(max_datagrams * size)),
      vectors(max_datagrams * MAX_PARTS),
      datagrams(max_datagrams),
      messages(max_datagrams) {}

bool DatagramBatch::add(const iovec* parts, std::size_t n) { return add_parts(parts, n, n > MAX_PARTS); }

bool DatagramBatch::add_copy(const iovec* parts, std::size_t n) { return add_parts(parts, n, true); }

bool DatagramBatch::add_parts(const iovec* parts, std::size_t n, bool whole) {
  owner.check("DatagramBatch::add");
  if (count == max_datagrams || awaited > 0) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length += parts[i].iov_len;
  if (length > max_size) return false;
  const std::size_t first = parts_begin(count);
  std::size_t next = first;
  // Parts of one datagram that follow one another in memory go as one.
  const auto append = [&](void* base, std::size_t size) {
    next = append_iovec(vectors.data(), next, first, base, size);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = parts[i].iov_len;
    if (size == 0) continue;
    if (whole || size <= copy_limit) {
      unsigned char* to = copies.get() + copied;
      std::memcpy(to, parts[i].iov_base, size);
      copied += size;
      append(to, size);
    } else {
      append(parts[i].iov_base, size);
    }
  }
  datagrams[count++] = Datagram{static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(length)};
  return true;
}

void DatagramBatch::clear() {
  owner.check("DatagramBatch::clear");
  count = 0;
  copied = 0;
}

bool DatagramBatch::one_size() const {
  const std::uint32_t first = datagrams[0].length;
  if (first == 0) return false;
  for (std::size_t i = 1; i + 1 < count; ++i)
    if (datagrams[i].length != first) return false;
  // The kernel lets the last segment be shorter, never longer; an empty
  // one would not be a segment at all and would be lost.
  const std::uint32_t last = datagrams[count - 1].length;
  return count < 2 || (last > 0 && last <= first);
}

std::size_t DatagramBatch::send(int fd, const sockaddr_in& to) {
  owner.check("DatagramBatch::send");
  if (count == 0) return 0;
  if (count == 1) return send_single(fd, to);
  if (mode == Mode::SEGMENT && one_size()) {
    int refusal = 0;
    const std::size_t calls = send_segmented(fd, to, refusal);
    if (!refusal) return calls;
    refused(refusal);
    return calls + send_multiple(fd, to, 0, count);
  }
  return send_multiple(fd, to, 0, count);
}

bool DatagramBatch::refusal_logged() { return refusal_said.load(); }

void DatagramBatch::refused(int error) {
  mode = Mode::MULTIPLE;
  if (!refusal_said.exchange(true)) {
    Log::Summary log;
    log << "UDP segmentation offload refused (" << std::strerror(error) << ") - sending datagram batches with sendmmsg"
        << std::endl;
  }
}

std::size_t DatagramBatch::per_segmented_call() const {
  return std::min(MAX_SEGMENTS, MAX_PAYLOAD / datagrams[0].length);
}

void DatagramBatch::build_segmented(msghdr& header, unsigned char* control, std::size_t control_size,
                                    const sockaddr_in& to, std::size_t first, std::size_t last) const {
  // The parts of consecutive datagrams are one byte run, which the kernel
  // cuts at the segment size: each datagram is exactly one segment.
  const std::size_t begin = parts_begin(first);
  header = msghdr{};
  header.msg_name = const_cast<sockaddr_in*>(&to);
  header.msg_namelen = sizeof to;
  header.msg_iov = const_cast<iovec*>(vectors.data()) + begin;
  header.msg_iovlen = datagrams[last - 1].parts_end - begin;
  // One datagram needs no segmentation, and a kernel without offload
  // still takes it.
  if (last - first < 2) return;
  std::memset(control, 0, control_size);
  header.msg_control = control;
  header.msg_controllen = control_size;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(datagrams[0].length);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

std::size_t DatagramBatch::send_segmented(int fd, const sockaddr_in& to, int& refusal) {
  const std::size_t per_call = per_segmented_call();
  std::size_t calls = 0;
  for (std::size_t first = 0; first < count; first += per_call) {
    const std::size_t last = std::min(count, first + per_call);
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))];
    msghdr header;
    build_segmented(header, control, sizeof control, to, first, last);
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

bool DatagramBatch::queue(SendRing& ring, int fd, std::span<const sockaddr_in> to) {
  owner.check("DatagramBatch::queue");
  if (count == 0 || awaited > 0 || to.empty() || mode != Mode::SEGMENT || !one_size()) return false;
  const std::size_t per_call = per_segmented_call();
  const std::size_t calls = (count + per_call - 1) / per_call;
  const std::size_t total = calls * to.size();
  if (queued_messages.size() < total) queued_messages.resize(total);
  std::size_t k = 0;
  for (const sockaddr_in& address : to) {
    for (std::size_t first = 0; first < count; first += per_call, ++k) {
      Message& m = queued_messages[k];
      m.batch = this;
      m.fd = fd;
      m.first = static_cast<std::uint32_t>(first);
      m.last = static_cast<std::uint32_t>(std::min(count, first + per_call));
      m.to = address;
      build_segmented(m.header, m.control, sizeof m.control, m.to, m.first, m.last);
    }
  }
  // Counted in full before the first is added: a full ring submits, and
  // the results that come then must not empty the batch early.
  awaited = total;
  for (std::size_t i = 0; i < total; ++i) {
    Message& m = queued_messages[i];
    while (!ring.add(fd, m.header, m)) ring.submit_completions();
  }
  return true;
}

void DatagramBatch::sent(const Message& message, int result) {
  // A refusal is known only now, after the other sends of the round were
  // made: these datagrams go again by sendmmsg at once, still ahead of
  // anything of the next cycle.
  if (result < 0 && message.last - message.first > 1 && is_refusal(-result)) {
    refused(-result);
    send_multiple(message.fd, message.to, message.first, message.last);
  }
  if (--awaited == 0) clear();
}

std::size_t DatagramBatch::send_multiple(int fd, const sockaddr_in& to, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t begin = parts_begin(i);
    msghdr& header = messages[i].msg_hdr;
    header = msghdr{};
    header.msg_name = const_cast<sockaddr_in*>(&to);
    header.msg_namelen = sizeof to;
    header.msg_iov = vectors.data() + begin;
    header.msg_iovlen = datagrams[i].parts_end - begin;
  }
  std::size_t calls = 0;
  std::size_t next = first;
  while (next < last) {
    const int n = ::sendmmsg(fd, messages.data() + next, static_cast<unsigned>(last - next), 0);
    ++calls;
    if (n < 0 && errno == EINTR) continue;
    // sendmmsg fails only for its first datagram: that one is lost, as a
    // refused sendmsg would lose it, and the rest are tried.
    next += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return calls;
}

std::size_t DatagramBatch::send_single(int fd, const sockaddr_in& to) {
  msghdr header{};
  header.msg_name = const_cast<sockaddr_in*>(&to);
  header.msg_namelen = sizeof to;
  header.msg_iov = vectors.data();
  header.msg_iovlen = datagrams[0].parts_end;
  ssize_t n;
  do n = ::sendmsg(fd, &header, 0);
  while (n < 0 && errno == EINTR);
  return 1;
}

}  // namespace Torvex::Net
