#pragma once

#include "core/rate_profile.h"

namespace Halvern::Streamer {

// "limit": keeps a rate between a minimum and a maximum.
//   <limit><minimum bandwidth="Mbit/s"/><maximum bandwidth="Mbit/s"/></limit>
// A maximum of 0 is none; a minimum above the maximum gives the maximum.
// Thread contract: immutable once built; get_rate on the stream thread.
class LimitRateProfile : public RateProfile {
public:
  explicit LimitRateProfile(Torvex::XML::Element& element);

  int get_rate(int rate, double elapsed) override;

private:
  int minimum = 0;  // bit/s
  int maximum = 0;  // bit/s; 0: no maximum
};

}  // namespace Halvern::Streamer
