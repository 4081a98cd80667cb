/*
 * Collects byte ranges as one list of parts and sends that list either directly or through a ring
 * to several connections. write trims a scratch copy, so parts stays whole and the same batch can
 * go to further descriptors, each from its own offset. Queued messages point into parts, which is
 * why add refuses until finish has reset the queued count.
 */
#include "net/net/write_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/net/io_vector.h"

namespace Torvex::Net {

WriteBatch::WriteBatch(std::size_t max_count, std::size_t limit)
    : max_parts(std::clamp<std::size_t>(max_count, 1, IOV_MAX)),
      copy_limit(limit),
      copies(std::make_unique_for_overwrite<unsigned char[]>(max_parts * limit)),
      parts(max_parts),
      scratch(max_parts) {}

bool WriteBatch::add(const iovec* in, std::size_t count) {
  if (queued()) return false;
  // Measured in a first pass, so that a refusal leaves the batch untouched. Merging is not
  // foreseen: with room for 4 parts and 3 used, two adjacent parts are refused although they would
  // become one.
  std::size_t needed = 0;
  std::size_t copy_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (in[i].iov_len == 0) continue;
    ++needed;
    if (in[i].iov_len <= copy_limit) copy_bytes += in[i].iov_len;
  }
  if (used + needed > max_parts || copied + copy_bytes > max_parts * copy_limit) return false;
  // Parts that follow one another in memory go as one.
  const auto append = [this](void* base, std::size_t size) { used = append_iovec(parts.data(), used, 0, base, size); };
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = in[i].iov_len;
    if (size == 0) continue;
    if (size <= copy_limit) {
      // Copies lie back to back, so small parts added in a row can merge into one entry.
      unsigned char* to = copies.get() + copied;
      std::memcpy(to, in[i].iov_base, size);
      copied += size;
      append(to, size);
    } else {
      append(in[i].iov_base, size);
    }
    length += size;
  }
  return true;
}

void WriteBatch::clear() {
  used = 0;
  length = 0;
  copied = 0;
}

long WriteBatch::write(int fd, std::size_t from) {
  if (from >= length) return static_cast<long>(length);
  // The connection's own copy of the parts: a partial send trims it.
  std::copy_n(parts.begin(), used, scratch.begin());
  iovec* entries = scratch.data();
  int count = static_cast<int>(used);
  // Drops what an earlier send took: with parts of 10 and 20 bytes and from 15, the first is
  // skipped and the second keeps its last 15.
  const int skipped = consume_iovec(entries, count, from);
  entries += skipped;
  count -= skipped;
  std::size_t taken = from;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = entries;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // The flags make a closed peer an EPIPE error instead of a SIGPIPE, and keep a blocking
    // descriptor from waiting.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      taken += static_cast<std::size_t>(sent);
      const int done = consume_iovec(entries, count, static_cast<std::size_t>(sent));
      entries += done;
      count -= done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return -1;
  }
  return static_cast<long>(taken);
}

void WriteBatch::copy_rest(std::size_t from, std::vector<unsigned char>& to) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < used; ++i) {
    const auto* bytes = static_cast<const unsigned char*>(parts[i].iov_base);
    const std::size_t size = parts[i].iov_len;
    if (at + size > from) {
      // With parts of 10 and 20 bytes and from 15, the second part starts at 10, so 5 bytes are
      // skipped and 15 appended.
      const std::size_t skip = from > at ? from - at : 0;
      to.insert(to.end(), bytes + skip, bytes + size);
    }
    at += size;
  }
}

bool WriteBatch::queue(SendRing& ring, std::span<const int> fds) {
  if (queued() || length == 0 || fds.empty()) return false;
  // Resized before the ring sees any message, because it is handed references that a later resize
  // could invalidate.
  if (messages.size() < fds.size()) messages.resize(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Message& m = messages[i];
    m.fd = fds[i];
    m.result = 0;
    m.done = false;
    m.header = msghdr{};
    m.header.msg_iov = parts.data();
    m.header.msg_iovlen = used;
  }
  queued_count = fds.size();
  // Results can arrive during this loop, as a full ring is submitted to make room; hence all
  // messages are reset beforehand.
  for (std::size_t i = 0; i < queued_count; ++i) {
    Message& m = messages[i];
    while (!ring.add(m.fd, m.header, m)) ring.submit_completions();
  }
  return true;
}

bool WriteBatch::awaiting() const {
  return std::any_of(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(queued_count),
                     [](const Message& m) { return !m.done; });
}

}  // namespace Torvex::Net
