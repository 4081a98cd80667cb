#pragma once

// Files the file-reading fuzz targets write their input to: one directory
// for the process, under the system's temporary folder, erased at exit.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Fuzz {

// The process's scratch directory.
const std::string& scratch_dir();

// Writes bytes to the leaf below the scratch directory, replacing the file;
// its full name.
std::string write_scratch(const std::string& leaf, const std::string& bytes);

inline std::string bytes_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace Fuzz
