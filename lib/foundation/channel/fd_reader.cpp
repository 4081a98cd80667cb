/*
 * Makes one read system call per basic_read, throws its failure as an Error and adds the bytes
 * received to offset.
 */
#include "foundation/channel/fd_reader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Torvex::Channel {

size_t FDReader::basic_read(void* buf, size_t count) {
  uint8_t scratch[4096];
  // Discarding takes at most 4096 bytes a call; Reader::read loops for the rest.
  if (!buf) {
    buf = scratch;
    if (count > sizeof scratch) count = sizeof scratch;
  }
  ssize_t got = ::read(fd, buf, count);
  if (got < 0) throw Error(Error::Code::FAILED, std::error_code(errno, std::system_category()).message());
  offset += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

}  // namespace Torvex::Channel
