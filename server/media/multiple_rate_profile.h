#pragma once

#include "core/rate_profile.h"

namespace Halvern::Streamer {

// "multiple": scales the rate by a factor for the first seconds of a stream,
// or for its whole life.
//   <multiple><rate multiple="factor"/><start time="duration"/></multiple>
// Thread contract: immutable once built; get_rate on the stream thread.
class MultipleRateProfile : public RateProfile {
public:
  explicit MultipleRateProfile(Torvex::XML::Element& element);

  int get_rate(int rate, double elapsed) override;

private:
  double multiple = 1.0;
  double time = 0.0;  // seconds; 0: for the whole stream
};

}  // namespace Halvern::Streamer
