#pragma once

// A binary input file stream; a failed open leaves it failed.

#include <fstream>

#include "foundation/file/path.h"

namespace Torvex::File {

class InStream : public std::ifstream {
public:
  explicit InStream(const Path& path) : std::ifstream(path.path, std::ios::in | std::ios::binary) {}
};

}  // namespace Torvex::File
