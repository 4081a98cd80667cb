/*
 * Opens, positions and reads files through plain descriptors. Each failure becomes one logged line
 * and a null, false or 0 result. The position lives in the descriptor, so a read continues where
 * the last seek or read left it.
 */
#include "core/disk_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/stream.h"

namespace Halvern::Streamer {

DiskAccess::File::~File() {
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<DiskAccess::File> DiskAccess::open(const std::string& path, bool direct) {
  int flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | (direct ? O_DIRECT : 0));
  bool got_direct = direct;
  // EINVAL is how open(2) refuses O_DIRECT; other errors, such as a missing file, are not retried.
  // If the retry fails too, its errno is the one reported below.
  if (fd < 0 && direct && errno == EINVAL) {
    fd = ::open(path.c_str(), flags);
    if (fd >= 0) {
      got_direct = false;
      Torvex::Log::Summary log;
      log << "Direct I/O refused for " << path << " - using buffered reads" << std::endl;
    }
  }
  if (fd < 0) {
    // Saved first, since logging may change errno.
    int error = errno;
    Torvex::Log::Error log;
    log << "Can't open " << path << ": " << std::strerror(error) << std::endl;
    return nullptr;
  }
  return std::make_unique<File>(fd, got_direct);
}

bool DiskAccess::seek(File* file, std::uint64_t offset) {
  off_t got = ::lseek(file->get_fd(), static_cast<off_t>(offset), SEEK_SET);
  if (got < 0 || static_cast<std::uint64_t>(got) != offset) {
    // A mismatched position sets no errno, so EINVAL stands in.
    int error = got < 0 ? errno : EINVAL;
    Torvex::Log::Error log;
    log << "File seek error: " << std::strerror(error) << std::endl;
    return false;
  }
  return true;
}

std::uint64_t DiskAccess::read(File* file, void* memory, std::uint64_t length) {
  ssize_t got = ::read(file->get_fd(), memory, length);
  if (got < 0) {
    int error = errno;
    Torvex::Log::Error log;
    log << "File read error: " << std::strerror(error) << std::endl;
    return 0;
  }
  return static_cast<std::uint64_t>(got);
}

}  // namespace Halvern::Streamer
