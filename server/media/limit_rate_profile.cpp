/*
 * Clamps a rate between two configured limits. The constructor turns both limits from Mbit/s into
 * bits per second, or clears valid when either cannot be converted. get_rate then works from those
 * two integers alone and ignores the elapsed time.
 */
#include "media/limit_rate_profile.h"

#include <algorithm>

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<RateProfile, LimitRateProfile, Torvex::XML::Element&> registration(
    &Output::rate_profile_registry, "limit");

}  // namespace

LimitRateProfile::LimitRateProfile(Torvex::XML::Element& element) : RateProfile(element) {
  const double low = config_accessor.get_value_real("minimum/@bandwidth", 0.0);
  const double high = config_accessor.get_value_real("maximum/@bandwidth", 0.0);
  if (!bandwidth_bits(low, minimum) || !bandwidth_bits(high, maximum)) {
    Torvex::Log::Error() << "Rate profile '" << id << "' has a limit that is no bandwidth (" << low << "-" << high
                         << " Mbit/sec)" << std::endl;
    valid = false;
    return;
  }
  Torvex::Log::Detail() << "Creating rate profile '" << id << "' with limits " << minimum << "-" << maximum
                        << " bits/sec" << std::endl;
}

int LimitRateProfile::get_rate(int rate, double) {
  // A minimum of 0 still lifts a negative rate, which cannot be paced.
  int r = std::max(rate, minimum);
  // Applied last, so the maximum wins: with limits 5000000-2000000 a rate of 1000000 is lifted to
  // 5000000, then cut to 2000000.
  if (maximum != 0) r = std::min(r, maximum);
  return r;
}

}  // namespace Halvern::Streamer
