/*
 * Creates a uniquely named directory under TMPDIR, or /tmp when that is unset or empty, and erases
 * it on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "foundation/file/path.h"

namespace TestSupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvend-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer; the
  // final name is read back from it.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  dir = name.data();
}

TempDir::~TempDir() { Torvex::File::Path(dir).erase(); }

std::string TempDir::write(const std::string& leaf, const std::string& content) const {
  const std::string name = *this / leaf;
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

}  // namespace TestSupport
