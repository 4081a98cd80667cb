/*
 * Turns a path string into name parts and into system calls on the file it names. The name
 * operations work on the text alone, while each status query makes a fresh system call, so two
 * answers may describe different states of the file. Deletion walks a tree by directory
 * descriptors, and the user and group lookups share one loop with a growing buffer. Failures
 * become plain return values, so a length or time of 0 can also mean that the stat failed.
 */
#include "foundation/file/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/file/directory.h"
#include "foundation/file/in_stream.h"
#include "foundation/file/out_stream.h"

namespace Torvex::File {

namespace {

std::string join(const std::string& dirname, const std::string& leaf) {
  // An empty dirname must not gain a slash, or a relative leaf would become a name under the root.
  if (dirname.empty() || dirname.back() == '/') return dirname + leaf;
  return dirname + "/" + leaf;
}

// One stat of the path (links followed); a failed stat gives the zero value.
template <typename Take>
auto from_stat(const std::string& path, Take take) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? take(st) : decltype(take(st)){};
}

// Attempting the open lets the system apply the process's effective rights, which mode bits alone
// would not settle.
bool opens(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Erases name inside the directory dirfd without following any symbolic
// link, so that nothing outside the tree can be reached through one.
bool erase_at(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0;
  // O_NOFOLLOW repeats the link check: if the entry is swapped for a link after the fstatat, the
  // open fails instead of leaving the tree.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // From here dir owns fd and closedir closes it; only a failed fdopendir leaves fd to be closed
  // by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // The names are copied before anything is removed, because deleting entries during a readdir
  // scan may disturb what it still returns.
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      entries.emplace_back(entry->d_name);
  }
  // Results are ignored on purpose: an entry that survives keeps the directory non-empty, so the
  // final unlinkat fails and reports it.
  for (const auto& entry : entries) erase_at(fd, entry.c_str());
  ::closedir(dir);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// Runs a re-entrant database lookup with a buffer that grows while too
// small, and hands the record to take while its buffer still lives.
template <typename Record, typename Call, typename Take>
void lookup(Call call, Take take) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    Record record{};
    Record* result = nullptr;
    const int rc = call(&record, buffer.data(), buffer.size(), &result);
    // ERANGE means the record did not fit. The size doubles until it reaches 1 MiB, so 16384 bytes
    // can grow six times; after that the lookup ends without calling take.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && result) take(*result);
    return;
  }
}

}  // namespace

Path::Path(const Directory& dir, const std::string& leaf) : path(join(dir.path, leaf)) {}

Path::Path(const std::string& dirname, const std::string& leaf) : path(join(dirname, leaf)) {}

std::string Path::leaf() const {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Path::basename() const {
  const std::string name = leaf();
  // Without a dot rfind gives npos and the whole name stays. "a.tar.gz" gives "a.tar", and
  // ".profile" gives "".
  return name.substr(0, name.rfind('.'));
}

std::string Path::extension() const {
  const std::string name = leaf();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

std::string Path::dirname() const {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

Path Path::resolve(const Path& rel) const {
  if (rel.is_absolute()) return rel;
  Path dir(dirname());
  std::string r = rel.path;
  // Each leading "../" drops one directory: "../d.xml" against "/a/b/c.xml" starts at "/a/b",
  // climbs to "/a" and gives "/a/d.xml". A "../" further inside rel stays in the text.
  while (r.size() > 3 && r.compare(0, 3, "../") == 0) {
    r.erase(0, 3);
    dir = Path(dir.dirname());
  }
  return Path(dir.path, r);
}

bool Path::exists() const {
  return from_stat(path, [](const struct stat&) { return true; });
}

bool Path::is_dir() const {
  return from_stat(path, [](const struct stat& st) { return S_ISDIR(st.st_mode); });
}

bool Path::readable() const { return opens(path, O_RDONLY); }

// Without O_CREAT a missing file is reported as not writable and is not created by the test.
bool Path::writable() const { return opens(path, O_RDWR); }

uint64_t Path::length() const {
  return from_stat(path, [](const struct stat& st) { return static_cast<uint64_t>(st.st_size); });
}

mode_t Path::mode() const {
  return from_stat(path, [](const struct stat& st) { return st.st_mode; });
}

uid_t Path::owner() const {
  return from_stat(path, [](const struct stat& st) { return st.st_uid; });
}

gid_t Path::group() const {
  return from_stat(path, [](const struct stat& st) { return st.st_gid; });
}

time_t Path::last_modified() const {
  return from_stat(path, [](const struct stat& st) { return st.st_mtime; });
}

bool Path::create_empty(mode_t mode) const {
  // The mode counts only for a newly created file, less the umask; an existing file is emptied and
  // keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool Path::rename(const Path& to) const { return ::rename(path.c_str(), to.path.c_str()) == 0; }

bool Path::set_mode(mode_t mode) const { return ::chmod(path.c_str(), mode) == 0; }

bool Path::set_ownership(uid_t uid, gid_t gid) const { return ::chown(path.c_str(), uid, gid) == 0; }

bool Path::set_ownership(const std::string& user, const std::string& group) const {
  const int uid = user_name_to_id(user);
  const int gid = group_name_to_id(group);
  // Both names must be known before chown is called, so an unknown group does not leave the user
  // changed.
  if (uid < 0 || gid < 0) return false;
  return set_ownership(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

bool Path::set_last_modified(time_t t) const {
  utimbuf times{};
  times.actime = ::time(nullptr);
  times.modtime = t;
  return ::utime(path.c_str(), &times) == 0;
}

bool Path::erase() const {
  // A trailing slash, or a last step "." or "..", would name what a link
  // points to rather than the link; such a directory could never be removed
  // by its own name anyway.
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const std::string last = Path(name).leaf();
  if (name.empty() || last == "." || last == "..") return false;
  return erase_at(AT_FDCWD, name.c_str());
}

bool Path::read_all(std::string& data) const {
  InStream in(*this);
  if (!in) {
    data = std::strerror(errno);
    return false;
  }
  // The last block is usually short: 5000 bytes arrive as 4096 and then 904, where read fails but
  // gcount still counts the rest.
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) data.append(buffer, static_cast<std::size_t>(in.gcount()));
  // A read error (a directory, an I/O fault) must not pass for a short file.
  if (in.bad()) {
    // The error text replaces everything in data, including what the caller had there before.
    data = std::strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

std::string Path::write_all(const std::string& data) const {
  OutStream out(*this);
  if (!out) return std::strerror(errno);
  // Cleared so that a failure below is not explained by an older, unrelated error.
  errno = 0;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a full disk may show only now; the state is therefore tested
  // afterwards.
  out.close();
  if (out.fail()) return std::strerror(errno ? errno : EIO);
  return "";
}

int Path::user_name_to_id(const std::string& name) {
  int id = -1;
  lookup<passwd>(
      [&](passwd* r, char* b, std::size_t n, passwd** out) { return ::getpwnam_r(name.c_str(), r, b, n, out); },
      [&](const passwd& p) { id = static_cast<int>(p.pw_uid); });
  return id;
}

int Path::group_name_to_id(const std::string& name) {
  int id = -1;
  lookup<struct group>([&](struct group* r, char* b, std::size_t n,
                           struct group** out) { return ::getgrnam_r(name.c_str(), r, b, n, out); },
                       [&](const struct group& g) { id = static_cast<int>(g.gr_gid); });
  return id;
}

std::string Path::user_id_to_name(uid_t uid) {
  std::string name = "UNKNOWN";
  // pw_name points into the lookup's buffer, so it is copied into a string before that buffer
  // goes.
  lookup<passwd>([&](passwd* r, char* b, std::size_t n, passwd** out) { return ::getpwuid_r(uid, r, b, n, out); },
                 [&](const passwd& p) { name = p.pw_name; });
  return name;
}

std::string Path::group_id_to_name(gid_t gid) {
  std::string name = "UNKNOWN";
  lookup<struct group>(
      [&](struct group* r, char* b, std::size_t n, struct group** out) { return ::getgrgid_r(gid, r, b, n, out); },
      [&](const struct group& g) { name = g.gr_name; });
  return name;
}

std::ostream& operator<<(std::ostream& os, const Path& path) { return os << path.path; }

std::string octal_text(unsigned n) {
  // A 32-bit value needs at most 11 octal digits, plus the terminating zero.
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, "%o", n);
  return buffer;
}

}  // namespace Torvex::File
