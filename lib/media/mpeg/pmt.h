#pragma once

#include <cstdint>
#include <vector>

#include "media/mpeg/descriptor.h"
#include "media/mpeg/section.h"

namespace Torvex::MPEG {

// Program map table of one program: its PCR PID, program descriptors and
// elementary streams, in stream order.
struct PMT : Section {
  static constexpr std::uint8_t TABLE_ID = 0x02;

  struct Stream {
    std::uint8_t stream_type = 0;
    std::uint16_t pid = 0;
    std::vector<Descriptor> descriptors;

    bool operator==(const Stream&) const = default;
  };

  PMT() { table_id = TABLE_ID; }

  std::uint16_t program_number = 0;  // table_id_extension
  std::uint16_t pcr_pid = 0;
  std::vector<Descriptor> descriptors;
  std::vector<Stream> streams;

  bool operator==(const PMT&) const = default;
};

}  // namespace Torvex::MPEG
