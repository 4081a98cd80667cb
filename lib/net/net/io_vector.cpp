#include "net/net/io_vector.h"

namespace Torvex::Net {

int consume_iovec(iovec* entries, int count, std::size_t sent) {
  int first = 0;
  for (; first < count; ++first) {
    iovec& entry = entries[first];
    const std::size_t take = sent < entry.iov_len ? sent : entry.iov_len;
    entry.iov_base = static_cast<char*>(entry.iov_base) + take;
    entry.iov_len -= take;
    sent -= take;
    if (entry.iov_len > 0) break;
  }
  return first;
}

}  // namespace Torvex::Net
