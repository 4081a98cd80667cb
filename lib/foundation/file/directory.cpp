/*
 * Lists a directory through a glob pattern and creates directories; the path listing is built on
 * the name listing.
 */
#include "foundation/file/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "foundation/file/path.h"
#include "foundation/text/pattern.h"

namespace Torvex::File {

bool Directory::inspect(std::list<std::string>& leaves, const std::string& pattern, bool all) const {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (!all && name[0] == '.') continue;
    if (Text::pattern_match(pattern, name, true)) leaves.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

bool Directory::inspect(std::list<Path>& paths, const std::string& pattern, bool all) const {
  std::list<std::string> leaves;
  if (!inspect(leaves, pattern, all)) return false;
  for (const auto& leaf : leaves)
    if (leaf != "." && leaf != "..") paths.emplace_back(*this, leaf);
  return true;
}

bool Directory::ensure(bool parents, mode_t mode) const {
  const Path self(path);
  // An empty path counts as present, so a bare relative name needs no parent: "logs" has the
  // dirname "".
  if (path.empty() || self.exists()) return true;
  // Only one missing parent can be made: for "a/b/c" without "a", making "a/b" fails and the call
  // returns false.
  if (parents && !Directory(self.dirname()).ensure(false, 0777)) return false;
  return ::mkdir(path.c_str(), mode) == 0;
}

}  // namespace Torvex::File
