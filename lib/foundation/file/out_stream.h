#pragma once

// A binary output file stream, created or truncated; a failed open leaves it failed.

#include <fstream>

#include "foundation/file/path.h"

namespace Torvex::File {

class OutStream : public std::ofstream {
public:
  explicit OutStream(const Path& path) : std::ofstream(path.path, std::ios::out | std::ios::trunc | std::ios::binary) {}
};

}  // namespace Torvex::File
