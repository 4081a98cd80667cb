#include "support/scratch.h"

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace Fuzz {

const std::string& scratch_dir() {
  static const TestSupport::TempDir dir;
  return dir.path();
}

std::string write_scratch(const std::string& leaf, const std::string& bytes) {
  const std::string path = scratch_dir() + "/" + leaf;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A file not written would fuzz whatever the last input left.
  if (!out) std::abort();
  return path;
}

}  // namespace Fuzz
