#pragma once

// A fresh directory under the system's temporary folder, erased with all its
// contents (links removed, never followed) when the object goes.

#include <string>

namespace TestSupport {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // path() + "/" + leaf
  std::string operator/(const std::string& leaf) const { return dir + "/" + leaf; }
  // Writes a file below the directory and returns its full name.
  std::string write(const std::string& leaf, const std::string& content) const;

private:
  std::string dir;
};

}  // namespace TestSupport
