#pragma once

#include <string>
#include <vector>

#include "core/playlist.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

// The result of an asset lookup. Callers make it empty; the first provider
// that knows the asset fills it.
struct AssetInfo {
  std::vector<Playlist> variants;
  double start_npt = 0.0;
  Torvex::Time::Stamp start_time;  // 0: unknown
  double end_npt = 0.0;            // 0: runs to the end of its playlist
  Torvex::Time::Stamp end_time;
  bool live = false;
  double missing_before = 0.0;  // seconds of the asked window before the first file
  std::string id;

  bool has_end() const { return end_npt != 0.0; }
};

}  // namespace Halvern::Streamer
