#pragma once

#include <cstdint>
#include <map>

#include "media/mpeg/section.h"

namespace Torvex::MPEG {

// Program association table: program number to the PID of its PMT, in
// ascending program number; program 0 (the network PID) is an ordinary entry.
struct PAT : Section {
  static constexpr std::uint8_t TABLE_ID = 0x00;

  std::uint16_t transport_stream_id = 0;  // table_id_extension
  std::map<std::uint16_t, std::uint16_t> programs;

  bool operator==(const PAT&) const = default;
};

}  // namespace Torvex::MPEG
