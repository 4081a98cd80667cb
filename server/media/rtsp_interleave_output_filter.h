#pragma once

#include <cstdint>
#include <vector>

#include "core/output_filter.h"

namespace Halvern::Streamer {

// "rtsp-interleave": puts the interleaved binary-data header ('$', channel,
// 16-bit length) in front of each send unit, for media carried inside the
// client's RTSP connection. The channel is the first destination's port,
// where the RTSP controller keeps it.
// Thread contract: as every output filter (see output_filter.h).
class RTSPInterleaveOutputFilter : public OutputFilter {
public:
  explicit RTSPInterleaveOutputFilter(Torvex::XML::Element& config);

  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags, double now,
              double npt) override;

private:
  unsigned char header[4] = {0x24, 0, 0, 0};
};

}  // namespace Halvern::Streamer
