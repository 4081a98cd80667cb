#include "foundation/channel/fd_writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Torvex::Channel {

void FDWriter::basic_write(const void* buf, size_t count) {
  ssize_t done = ::write(fd, buf, count);
  if (done < 0) throw Error(Error::Code::FAILED, std::error_code(errno, std::system_category()).message());
  // errno is not set by a partial write, so it would name some older failure.
  if (static_cast<size_t>(done) < count) throw Error(Error::Code::FAILED, "Short write");
  offset += count;
}

}  // namespace Torvex::Channel
