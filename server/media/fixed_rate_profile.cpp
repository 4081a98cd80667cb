/*
 * Registers the "fixed" rate profile, which turns its bandwidth attribute into one bit rate when
 * it is built and answers each rate request with it.
 */
#include "media/fixed_rate_profile.h"

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<RateProfile, FixedRateProfile, Torvex::XML::Element&> registration(
    &Output::rate_profile_registry, "fixed");

}  // namespace

FixedRateProfile::FixedRateProfile(Torvex::XML::Element& element) : RateProfile(element) {
  // Straight from the attribute: a present but empty one reads as 0.
  const double bandwidth = config.get_attr_real("bandwidth", 0.0);
  // A failed conversion and a rate of 0 or less end alike, with valid false; whether the attribute
  // is there only picks the message.
  if (!bandwidth_bits(bandwidth, rate) || rate <= 0) {
    Torvex::Log::Error log;
    if (config.has_attr("bandwidth"))
      log << "Rate profile '" << id << "' has a fixed bandwidth of " << bandwidth
          << " Mbit/sec, which cannot pace a stream";
    else
      log << "Rate profile '" << id << "' is fixed but has no bandwidth";
    log << std::endl;
    valid = false;
    return;
  }
  Torvex::Log::Detail() << "Creating rate profile '" << id << "' at " << rate << " bits/sec" << std::endl;
}

// Both arguments, the rate asked for and the elapsed time, are ignored.
int FixedRateProfile::get_rate(int, double) { return rate; }

}  // namespace Halvern::Streamer
