#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/destination.h"

namespace Halvern::Streamer {

class StreamController;

// What a front end asks start_stream for. start_stream adjusts the NPTs in
// place; the stream keeps its own copy of the adjusted request.
struct StreamRequest {
  // Cut the playlist at the asset's start instead of offsetting the
  // request's NPTs by it; truncate the playlist at the asset's end.
  static constexpr std::uint32_t FLAG_CUT_AT_ASSET_START = 1;
  static constexpr std::uint32_t FLAG_TRUNCATE_AT_ASSET_END = 2;

  StreamController* controller = nullptr;  // not owned
  std::uint64_t stream_id = 0;             // 0: the stream manager draws one
  std::string asset_id;
  std::uint32_t variant = 0;
  std::vector<Destination> destinations;
  std::string output_id;
  double start_npt = 0.0;
  double end_npt = -1.0;  // any negative value: no end
  std::uint32_t flags = 0;

  bool has_end() const { return end_npt >= 0; }
};

}  // namespace Halvern::Streamer
