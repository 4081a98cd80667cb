#include "indexer/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/log/stream.h"

namespace Halvern::IndexGen {

namespace {

// The temporary files the signal handler removes. A slot's path is written
// before its flag is set and changes only after the flag is cleared.
constexpr int SLOTS = 4;
char slot_paths[SLOTS][PATH_MAX];
volatile sig_atomic_t slot_used[SLOTS];

const int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};

void remove_temporaries(int sig) {
  for (int i = 0; i < SLOTS; ++i)
    if (slot_used[i]) ::unlink(slot_paths[i]);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, as it would have been, once the handler returns
}

int take_slot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < SLOTS; ++i) {
    if (slot_used[i]) continue;
    std::memcpy(slot_paths[i], path.c_str(), path.size() + 1);
    slot_used[i] = 1;
    return i;
  }
  return -1;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fails keeping the errno of what failed.
bool keep_errno(int fd) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  errno = error;
  return false;
}

bool lock(int fd, int how) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The lock on a directory while its temporary files are made or judged;
// none when the directory cannot be opened (the files are then still made,
// and none are judged).
class DirectoryLock {
public:
  explicit DirectoryLock(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd >= 0 && !lock(fd, LOCK_EX)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~DirectoryLock() {
    if (fd >= 0) ::close(fd);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  int fd;
};

// A name mkostemp makes for `base`: base, ".tmp-" and six letters or digits.
bool temporary_of(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".tmp-";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Removes the temporary files of `destination` in the locked directory
// whose lock can be taken: their runs are gone.
void remove_stale(const DirectoryLock& directory, const std::string& destination) {
  if (directory.fd < 0) return;
  const int listed = ::dup(directory.fd);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return;
  }
  const std::string base = base_of(destination);
  const std::string where = destination.substr(0, destination.size() - base.size());
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (!temporary_of(name, base)) continue;
    // Not followed if a link, and not waited on if a FIFO.
    int fd = ::openat(directory.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
      fd = ::openat(directory.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat file {};
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && lock(fd, LOCK_EX | LOCK_NB) &&
        ::unlinkat(directory.fd, name.c_str(), 0) == 0) {
      Torvex::Log::Summary() << "Removed " << where << name << ", left by a run that ended before it was whole"
                             << std::endl;
    }
    ::close(fd);
  }
  ::closedir(entries);
}

}  // namespace

bool OutputFile::Buffer::open_file(const std::string& path, std::ios::openmode mode) {
  error = 0;
  return open(path, mode) != nullptr;
}

bool OutputFile::Buffer::close_file() {
  if (!is_open()) return true;
  if (close()) return true;
  keep_reason();
  return false;
}

// Each is called right after the base's system call failed, before anything
// else can change errno.
void OutputFile::Buffer::keep_reason() {
  if (error == 0) error = errno != 0 ? errno : EIO;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  const int_type result = std::filebuf::overflow(c);
  if (traits_type::eq_int_type(result, traits_type::eof())) keep_reason();
  return result;
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
  const std::streamsize written = std::filebuf::xsputn(s, n);
  if (written < n) keep_reason();
  return written;
}

int OutputFile::Buffer::sync() {
  const int result = std::filebuf::sync();
  if (result != 0) keep_reason();
  return result;
}

OutputFile::Buffer::pos_type OutputFile::Buffer::seekoff(off_type off, std::ios::seekdir dir,
                                                         std::ios::openmode which) {
  const pos_type at = std::filebuf::seekoff(off, dir, which);
  if (at == pos_type(off_type(-1))) keep_reason();
  return at;
}

OutputFile::Buffer::pos_type OutputFile::Buffer::seekpos(pos_type pos, std::ios::openmode which) {
  const pos_type at = std::filebuf::seekpos(pos, which);
  if (at == pos_type(off_type(-1))) keep_reason();
  return at;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& name, bool append) {
  discard();
  final_name = name;
  destination = name;
  struct stat existing {};
  const bool exists = ::stat(name.c_str(), &existing) == 0;
  if (append || (exists && !S_ISREG(existing.st_mode))) {
    stream.clear();
    return buffer.open_file(name, std::ios::out | std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  }
  // A file that may not be written is not replaced either.
  if (exists && ::access(name.c_str(), W_OK) != 0) return false;
  // Through a symbolic link, its target is replaced and the link stays.
  struct stat link {};
  char resolved[PATH_MAX];
  if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::realpath(name.c_str(), resolved))
    destination = resolved;

  std::string path = destination + ".tmp-XXXXXX";
  const DirectoryLock directory(directory_of(destination));
  remove_stale(directory, destination);
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Nobody else has opened the file yet, unless the directory could not be
  // locked: then another run may be judging it, and it is not used.
  if (!lock(fd, LOCK_EX | LOCK_NB)) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
    return keep_errno(fd);
  }
  // The mode the file would have had when written under its name.
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  lock_fd = fd;
  temporary = path;
  slot = take_slot(temporary);
  stream.clear();
  if (buffer.open_file(temporary, std::ios::out | std::ios::binary | std::ios::trunc)) return true;
  const int error = errno;
  discard();
  errno = error;
  return false;
}

bool OutputFile::close() {
  if (!buffer.close_file()) stream.setstate(std::ios::failbit);
  return !stream.fail();
}

std::string OutputFile::failure(const std::string& otherwise) const {
  return buffer.error != 0 ? std::strerror(buffer.error) : otherwise;
}

bool OutputFile::commit() {
  if (!close()) {
    errno = buffer.error != 0 ? buffer.error : EIO;
    return false;
  }
  if (temporary.empty()) return true;
  // The bytes reach the disk before the name does: a crash of the system
  // never leaves the final name on a file whose bytes were lost.
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) return keep_errno(fd);
  ::close(fd);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return false;
  forget();
  temporary.clear();
  release_lock();
  const int directory = ::open(directory_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return true;
}

void OutputFile::discard() {
  buffer.close_file();
  // Removed before its lock goes, so that nobody judges it meanwhile.
  if (!temporary.empty()) ::unlink(temporary.c_str());
  forget();
  temporary.clear();
  release_lock();
}

void OutputFile::release_lock() {
  if (lock_fd >= 0) ::close(lock_fd);
  lock_fd = -1;
}

void OutputFile::remove_final() {
  if (!temporary.empty()) ::unlink(destination.c_str());
}

void OutputFile::forget() {
  if (slot >= 0) slot_used[slot] = 0;
  slot = -1;
}

void OutputFile::remove_on_signals() {
  struct sigaction action {};
  action.sa_handler = remove_temporaries;
  sigfillset(&action.sa_mask);
  for (const int sig : ENDING_SIGNALS) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace Halvern::IndexGen
