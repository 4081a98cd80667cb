/*
 * Multiplies a rate by a configured factor. The constructor reads the factor and its duration and
 * clears valid when they cannot pace a stream. get_rate compares the elapsed time with the
 * duration on each call, so nothing changes between calls.
 */
#include "media/multiple_rate_profile.h"

#include <cmath>
#include <limits>

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/time/duration.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<RateProfile, MultipleRateProfile, Torvex::XML::Element&> registration(
    &Output::rate_profile_registry, "multiple");

}  // namespace

MultipleRateProfile::MultipleRateProfile(Torvex::XML::Element& element) : RateProfile(element) {
  multiple = config_accessor.get_value_real("rate/@multiple", 1.0);
  time = Torvex::Time::Duration(config_accessor.get_value("start/@time", "0")).seconds();
  // A factor of 0 or less would stop the stream rather than pace it.
  if (!(multiple > 0) || !std::isfinite(multiple) || !std::isfinite(time)) {
    Torvex::Log::Error() << "Rate profile '" << id << "' has a multiple of " << multiple << " for " << time
                         << " sec, which cannot pace a stream" << std::endl;
    valid = false;
    return;
  }
  Torvex::Log::Detail log;
  log << "Creating rate profile '" << id << "' with multiple " << multiple;
  if (time != 0) log << " for " << time << " sec";
  log << std::endl;
}

int MultipleRateProfile::get_rate(int rate, double elapsed) {
  // The end is exclusive: with a time of 10, an elapsed of 9.9 is still scaled and 10.0 is not.
  if (time != 0 && time <= elapsed) return rate;
  // Kept as a double because casting a product beyond int is undefined: 4000000 times 1000 is
  // returned as 2147483647.
  const double scaled = std::trunc(rate * multiple);
  constexpr int top = std::numeric_limits<int>::max();
  if (scaled >= top) return top;
  return scaled > 0 ? static_cast<int>(scaled) : 0;
}

}  // namespace Halvern::Streamer
