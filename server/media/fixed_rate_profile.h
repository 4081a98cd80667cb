#pragma once

#include "core/rate_profile.h"

namespace Halvern::Streamer {

// "fixed": replaces every rate with its own.
//   <fixed bandwidth="Mbit/s"/>
// Without a bandwidth above 0 it could only stall the stream, so it is then
// not valid and neither is its output.
// Thread contract: immutable once built; get_rate on the stream thread.
class FixedRateProfile : public RateProfile {
public:
  explicit FixedRateProfile(Torvex::XML::Element& element);

  int get_rate(int rate, double elapsed) override;

private:
  int rate = 0;  // bit/s
};

}  // namespace Halvern::Streamer
