#pragma once

#include <cstddef>
#include <cstdint>

namespace Torvex::MPEG {

// The header fields of a long-form table section. The table records (PAT,
// PMT, CAT, PrivateSection) extend it; SectionReader and SectionWriter and
// their table forms read and write them.
struct Section {
  static constexpr std::uint8_t MAX_VERSION = 31;

  std::uint8_t table_id = 0;
  std::uint8_t version = 0;
  bool current = false;  // current_next_indicator
  std::uint8_t section_number = 0;
  std::uint8_t last_section_number = 0;

  bool operator==(const Section&) const = default;

  // The CRC-32/MPEG-2 that ends every long-form section, over its bytes from
  // table_id up to the CRC.
  static std::uint32_t crc(const std::uint8_t* data, size_t length);
};

}  // namespace Torvex::MPEG
