#pragma once

#include <cstdint>
#include <vector>

#include "media/mpeg/section.h"

namespace Torvex::MPEG {

// A long-form private section around raw bytes; its table_id_extension is
// written as 0xFFFF.
struct PrivateSection : Section {
  std::vector<std::uint8_t> data;

  bool operator==(const PrivateSection&) const = default;
};

}  // namespace Torvex::MPEG
