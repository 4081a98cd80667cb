#pragma once

// Directory listing with a glob pattern, and creation.
// Threads: a value; any thread. Nothing here throws.

#include <sys/types.h>
#include <list>
#include <string>

namespace Torvex::File {

class Path;

class Directory {
public:
  std::string path;

  explicit Directory(const std::string& path_) : path(path_) {}

  // Names in the order the system lists them; without all, names beginning
  // with "." are left out. False only when the directory cannot be opened.
  bool inspect(std::list<std::string>& leaves, const std::string& pattern = "*", bool all = false) const;
  // As above, joined to this directory; "." and ".." are never listed.
  bool inspect(std::list<Path>& paths, const std::string& pattern = "*", bool all = false) const;
  // Creates the directory; with parents, its immediate parent too (mode 0777).
  bool ensure(bool parents = false, mode_t mode = 0755) const;
};

}  // namespace Torvex::File
