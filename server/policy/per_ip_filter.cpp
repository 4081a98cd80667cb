/*
 * Counts the destinations of admitted streams by client address and, at the limit, refuses a
 * stream or has an older one stopped. check() raises the counts and files the raised addresses
 * under the stream's index. give_back() lowers them from that list, not from the request, and
 * serves release(), a refusal halfway and a repeated check.
 */
#include "policy/per_ip_filter.h"

#include "core/admission_control.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<AdmissionFilter, PerIPFilter, const FilterSetup&> registration(
    &AdmissionControl::filter_registry, "per-ip");

}  // namespace

PerIPFilter::PerIPFilter(const FilterSetup& setup)
    : AdmissionFilter(setup),
      streams(setup.streams),
      max_streams(static_cast<std::uint32_t>(config_accessor.get_value_int("@streams", 0))),
      sacrifice(config_accessor.get_value_bool("@sacrifice", false)) {
  Torvex::Log::Summary() << "Per-IP filter '" << id << "':" << std::endl;
  Torvex::Log::Detail detail;
  if (max_streams != 0) detail << " - Max streams per IP: " << max_streams << std::endl;
  if (sacrifice) detail << " - Sacrifice old streams" << std::endl;
}

AdmissionResult PerIPFilter::check(int index, const StreamRequest& request, int) {
  Torvex::Log::StreamSet log;
  log.detail << "Checking stream " << index << " for '" << id << "'" << std::endl;
  Torvex::MT::RMutex::Lock hold(lock);
  // Has to run before counting: counted[index] is overwritten below, which would lose the earlier
  // list and leave its counts raised for good.
  give_back(index);  // a second check of one stream replaces the first
  std::vector<std::uint32_t> raised;
  // A stream can reach the limit by itself: with a limit of 2, no sacrifice and three destinations
  // at one unused address, the count goes 0, 1, 2, the third is refused and give_back() returns it
  // to 0.
  for (const Destination& destination : request.destinations) {
    const std::uint32_t address = destination.address.host.address;
    int& count = counts[address];
    if (max_streams != 0 && static_cast<std::uint32_t>(count) >= max_streams &&
        !(sacrifice && streams.sacrifice_stream_for(destination.address.host))) {
      // A refused stream holds nothing, so the release that follows changes
      // nothing either.
      counted[index] = std::move(raised);
      give_back(index);
      log.error << "Stream " << index << " blocked due to per-client IP limit on '" << id << "'" << std::endl;
      return NOT_ENOUGH_BANDWIDTH;
    }
    ++count;
    raised.push_back(address);
  }
  if (!raised.empty()) counted[index] = std::move(raised);
  log.detail << "Stream " << index << " passed check for '" << id << "'" << std::endl;
  return ADMITTED;
}

void PerIPFilter::release(int index, const StreamRequest&, int) {
  {
    Torvex::MT::RMutex::Lock hold(lock);
    give_back(index);
  }
  Torvex::Log::Detail() << "Stream " << index << " released from '" << id << "'" << std::endl;
}

void PerIPFilter::give_back(int index) {
  const auto found = counted.find(index);
  if (found == counted.end()) return;
  // An address that two destinations share is listed twice and so lowered twice; erasing entries
  // at zero keeps the map to addresses in use.
  for (const std::uint32_t address : found->second) {
    const auto entry = counts.find(address);
    if (entry == counts.end()) continue;
    if (--entry->second <= 0) counts.erase(entry);
  }
  counted.erase(found);
}

}  // namespace Halvern::Streamer
