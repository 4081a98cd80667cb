#pragma once

#include <cstdint>
#include <vector>

#include "core/output_filter.h"

namespace Halvern::Streamer {

// "rtp": makes each send unit the payload of one RTP packet, optionally with
// a header extension carrying the stream's play position.
// Thread contract: built on the thread that starts the stream; filter() on
// the stream's stream thread only. No lock: the header template is this
// filter's own and is rewritten only after the previous unit has gone out.
class RTPOutputFilter : public OutputFilter {
public:
  explicit RTPOutputFilter(Torvex::XML::Element& config);

  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags, double now,
              double npt) override;

private:
  unsigned char header[20] = {};
  int header_length = 12;
  std::uint16_t sequence = 0;  // of the packet sent last
  int extension_id = 0;        // 0: no play-position extension
};

}  // namespace Halvern::Streamer
