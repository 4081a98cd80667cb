#pragma once

#include <cstdint>
#include <vector>

#include "media/mpeg/descriptor.h"
#include "media/mpeg/section.h"

namespace Torvex::MPEG {

// Conditional access table: the descriptors (CA_system_id and EMM PID among
// them) that tell a receiver where its entitlement messages are.
struct CAT : Section {
  static constexpr std::uint8_t TABLE_ID = 0x01;

  CAT() { table_id = TABLE_ID; }

  std::vector<Descriptor> descriptors;

  bool operator==(const CAT&) const = default;
};

}  // namespace Torvex::MPEG
