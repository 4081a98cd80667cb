#pragma once

#include <cstdint>
#include <vector>

#include "core/destination.h"
#include "core/module.h"

namespace Torvex::Misc {
class SegmentBuffer;
}

namespace Halvern::Streamer {

// One link of an output's filter chain: rewrites or wraps each send unit in
// place just before the output sends it. Called on the stream's stream thread.
class OutputFilter : public Module {
 public:
  explicit OutputFilter(Torvex::XML::Element& element) : Module(element) {}
  virtual ~OutputFilter() = default;

  // flags: 1 trick play, 2 the final empty unit, 4 a short unit allowed.
  virtual void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations,
                      std::uint32_t flags, double now, double npt) = 0;
};

}  // namespace Halvern::Streamer
