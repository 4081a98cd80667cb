#pragma once

#include <cstdint>

namespace Halvern::Streamer {

// A bit rate that applies from a stream byte position on.
struct RateEntry {
  std::uint64_t position = 0;
  std::uint32_t rate = 0;  // bit/s
  double npt = -1.0;       // in-file NPT from the index; -1 when it gives none
};

// An intra-coded frame: where it is in the stream and in the file.
struct AccessPoint {
  std::uint64_t position = 0;
  std::uint64_t offset = 0;
};

}  // namespace Halvern::Streamer
