#pragma once

#include <cstdint>

#include "indexer/payload.h"

namespace Halvern::IndexGen {

// One transport-stream packet as the indexer's pipes see it: its header
// fields, its payload (the bytes after the header and adaptation field) and
// where its sync byte lies in the input. A value: a pipe that keeps a packet
// or changes it keeps or passes on a copy.
struct Packet {
  std::uint16_t pid = 0;  // 13 bits
  bool payload_unit_start = false;
  bool discontinuity = false;    // false without an adaptation field
  bool random_access = false;    // false without an adaptation field
  int scrambling = 0;            // 2 bits
  double pcr = -1;               // seconds; negative: none
  std::uint32_t continuity = 0;  // 4 bits
  std::uint64_t offset = 0;
  Payload data;
};

}  // namespace Halvern::IndexGen
