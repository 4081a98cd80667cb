#pragma once

// A file name with text operations, status queries, ownership and permission
// changes, whole-file transfer and deletion. The text is never normalised;
// "/" is the only separator; status queries follow symbolic links.
//
// Threads: a value; any thread. Nothing here throws: failures come back as
// false, 0, -1, "UNKNOWN" or the system's error text.

#include <sys/types.h>
#include <ctime>
#include <ostream>
#include <string>

namespace Torvex::File {

class Directory;

class Path {
public:
  std::string path;

  Path() = default;
  Path(const std::string& path_) : path(path_) {}
  Path(const char* path_) : path(path_) {}
  Path(const Directory& dir, const std::string& leaf);
  Path(const std::string& dirname, const std::string& leaf);

  const std::string& str() const { return path; }
  const char* c_str() const { return path.c_str(); }

  std::string leaf() const;
  std::string basename() const;
  std::string extension() const;
  std::string dirname() const;
  bool is_absolute() const { return !path.empty() && path[0] == '/'; }
  // rel taken relative to this path's directory; leading "../" climb up.
  Path resolve(const Path& rel) const;

  bool exists() const;
  bool is_dir() const;
  bool readable() const;
  bool writable() const;
  uint64_t length() const;
  mode_t mode() const;
  uid_t owner() const;
  gid_t group() const;
  time_t last_modified() const;

  bool create_empty(mode_t mode) const;
  bool rename(const Path& to) const;
  bool set_mode(mode_t mode) const;
  bool set_ownership(uid_t uid, gid_t gid) const;
  bool set_ownership(const std::string& user, const std::string& group) const;
  bool set_last_modified(time_t t) const;
  // Removes a file, or a directory with everything beneath it. Symbolic
  // links are removed as links: what they point to is never touched.
  bool erase() const;

  // Appends the whole file to data; on failure data gets the error text.
  bool read_all(std::string& data) const;
  // Replaces the file by data; "" on success, else the error text.
  std::string write_all(const std::string& data) const;

  static int user_name_to_id(const std::string& name);
  static int group_name_to_id(const std::string& name);
  static std::string user_id_to_name(uid_t uid);
  static std::string group_id_to_name(gid_t gid);

  bool operator==(const Path& other) const = default;
};

std::ostream& operator<<(std::ostream& os, const Path& path);

// n in octal digits, no leading 0 (493 gives "755").
std::string octal_text(unsigned n);

}  // namespace Torvex::File
