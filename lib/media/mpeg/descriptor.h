#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Torvex::MPEG {

// One descriptor of a table's descriptor loop: tag, then at most 255 bytes.
struct Descriptor {
  static constexpr size_t MAX_DATA = 255;

  std::uint8_t tag = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const Descriptor&) const = default;
};

}  // namespace Torvex::MPEG
