#pragma once

#include <cstdint>

namespace Torvex::H264 {

// What the indexer and the server read of a sequence parameter set: how
// slice headers code frame_num, and the clock that its VUI gives the
// pictures. Read by SPSReader.
struct SPS {
  std::uint8_t profile = 0;    // profile_idc
  int log2_max_frame_num = 0;  // frame_num's width in slice headers: 4 to 16
  // The VUI's timing: a clock of time_scale units a second, of which a
  // tick is num_units_in_tick; both 0 when the SPS gives none.
  std::uint32_t num_units_in_tick = 0;
  std::uint32_t time_scale = 0;
  bool fixed_frame_rate = false;
};

}  // namespace Torvex::H264
