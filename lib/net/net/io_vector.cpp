/*
 * Edits a gather array in place: trims its front, extends its end.
 */
#include "net/net/io_vector.h"

namespace Torvex::Net {

int consume_iovec(iovec* entries, int count, std::size_t sent) {
  int first = 0;
  for (; first < count; ++first) {
    iovec& entry = entries[first];
    // With lengths {4, 6} and sent 7, entry 0 empties, entry 1 keeps 3 bytes and 1 is returned.
    const std::size_t take = sent < entry.iov_len ? sent : entry.iov_len;
    entry.iov_base = static_cast<char*>(entry.iov_base) + take;
    entry.iov_len -= take;
    sent -= take;
    if (entry.iov_len > 0) break;
  }
  return first;
}

std::size_t append_iovec(iovec* entries, std::size_t count, std::size_t floor, void* base, std::size_t size) {
  // Also keeps entries[count - 1] in range when count is 0.
  if (count > floor) {
    iovec& last = entries[count - 1];
    if (static_cast<unsigned char*>(last.iov_base) + last.iov_len == base) {
      last.iov_len += size;
      return count;
    }
  }
  entries[count] = iovec{base, size};
  return count + 1;
}

}  // namespace Torvex::Net
