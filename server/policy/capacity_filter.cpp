/*
 * Limits how many streams, and how much total bit rate, may run at once for the assets and
 * destinations the filter governs. check records a claim per stream index when it admits, and
 * release takes that claim back, so the two must be paired by index. The claims map and
 * used_bandwidth change together under the lock, which keeps the total equal to the sum of the
 * claims. get_status reads both in one hold and reports them with the limits.
 */
#include "policy/capacity_filter.h"

#include "core/admission_control.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/text/pattern.h"

namespace Halvern::Streamer {

namespace {

Torvex::Init::AutoRegister<AdmissionFilter, CapacityFilter, const FilterSetup&, std::string> registration(
    &AdmissionControl::filter_registry, "capacity");

// Decimal, for turning configured Mbit/s into bit/s and back for display: a bandwidth of "2.5" is
// held as 2500000.
constexpr double MEGA = 1000000.0;

}  // namespace

// Each setting has a default that restricts nothing: 0 for either limit, a route covering every
// IPv4 address and a pattern matching every asset. An element without attributes therefore counts
// streams but refuses none.
CapacityFilter::CapacityFilter(const FilterSetup& setup)
    : AdmissionFilter(setup),
      max_streams(static_cast<std::uint32_t>(config_accessor.get_value_int("@streams", 0))),
      max_bandwidth(config_accessor.get_value_real("@bandwidth", 0.0) * MEGA),
      route(config_accessor.get_value("@route", "0.0.0.0/0")),
      asset_pattern(config_accessor.get_value("@asset", "*")) {
  // The lines the heading's colon introduces go to the same level, so that
  // a summary log does not end the heading with nothing after it.
  Torvex::Log::Summary summary;
  summary << "Capacity filter '" << id << "':" << std::endl;
  if (route.mask != 0) summary << " - Route: " << route << std::endl;
  if (asset_pattern != "*") summary << " - Assets: " << asset_pattern << std::endl;
  if (max_streams != 0) summary << " - Max streams: " << max_streams << std::endl;
  if (max_bandwidth != 0) summary << " - Max bandwidth: " << max_bandwidth / MEGA << " Mbit/sec" << std::endl;
  if (route.mask == 0 && asset_pattern == "*" && max_streams == 0 && max_bandwidth == 0)
    summary << " - No limit" << std::endl;
}

bool CapacityFilter::governs(const StreamRequest& request) const {
  if (!Torvex::Text::pattern_match(asset_pattern, request.asset_id, true)) return false;
  // Only the first destination inside the route counts: a stream is claimed
  // once however many destinations it has.
  for (const auto& d : request.destinations)
    if (route.contains(d.address.host)) return true;
  return false;
}

AdmissionResult CapacityFilter::check(int index, const StreamRequest& request, int rate) {
  if (!governs(request)) return ADMITTED;
  // The verdict leaves the locked block in this variable so that the log lines below are written
  // after the lock is given up.
  AdmissionResult result = ADMITTED;
  {
    Torvex::MT::RWLock::Writer hold(lock);
    // The new stream is not in the map yet, hence the test for equality too: with a limit of 2 and
    // two claims held, a third index is refused. The bandwidth test does include the new rate and
    // lets the limit be met exactly: 8000000 used plus 2000000 fits a limit of 10000000.
    if (max_streams != 0 && claims.size() >= max_streams) {
      result = TOO_MANY_STREAMS;
    } else if (max_bandwidth != 0 && rate + used_bandwidth > max_bandwidth) {
      result = NOT_ENOUGH_BANDWIDTH;
    } else {
      // A second check for an index that already holds a claim replaces it.
      auto [entry, added] = claims.try_emplace(index, rate);
      // try_emplace leaves an existing value alone, so the entry still holds the old rate here. An
      // index going from 2000000 to 3000000 has 2000000 taken off the total before 3000000 is
      // added.
      if (!added) {
        used_bandwidth -= entry->second;
        entry->second = rate;
      }
      used_bandwidth += rate;
    }
  }
  if (result == TOO_MANY_STREAMS) {
    Torvex::Log::Error log;
    log << "Stream " << index << " blocked due to number of streams capacity limit on '" << id << "' (" << max_streams
        << ")" << std::endl;
  } else if (result == NOT_ENOUGH_BANDWIDTH) {
    Torvex::Log::Error log;
    log << "Stream " << index << " blocked due to bandwidth capacity limit on '" << id << "' (" << max_bandwidth / MEGA
        << " Mbit/sec)" << std::endl;
  } else if (rate != 0) {
    Torvex::Log::Detail log;
    log << "Stream " << index << " claimed " << rate / MEGA << " Mbit/sec from '" << id << "'" << std::endl;
  }
  return result;
}

// Takes off the rate recorded at check time and ignores the one passed in, so the total loses just
// what was added. An index without a claim, such as a stream the filter does not govern, changes
// nothing.
void CapacityFilter::release(int index, const StreamRequest&, int) {
  double claim = 0.0;
  {
    Torvex::MT::RWLock::Writer hold(lock);
    auto found = claims.find(index);
    if (found != claims.end()) {
      claim = found->second;
      used_bandwidth -= claim;
      claims.erase(found);
    }
  }
  if (claim != 0) {
    Torvex::Log::Detail log;
    log << "Stream " << index << " released " << claim / MEGA << " Mbit/sec from '" << id << "'" << std::endl;
  }
}

void CapacityFilter::get_status(Torvex::XML::Element& parent) {
  std::size_t used_streams;
  double used;
  {
    Torvex::MT::RWLock::Reader hold(lock);
    // Both figures are copied in one hold so that they belong to the same moment; the XML is built
    // afterwards without the lock.
    used_streams = claims.size();
    used = used_bandwidth;
  }
  Torvex::XML::Element* capacity = parent.add("hv:capacity");
  capacity->set_attr("id", id);
  if (route.mask != 0) capacity->set_attr("route", route.str());
  if (asset_pattern != "*") capacity->set_attr("asset", asset_pattern);
  Torvex::XML::Element* streams = capacity->add("hv:streams");
  streams->set_attr_int64("max", max_streams);
  streams->set_attr_int64("used", used_streams);
  Torvex::XML::Element* bandwidth = capacity->add("hv:bandwidth");
  bandwidth->set_attr_real("max", max_bandwidth / MEGA);
  bandwidth->set_attr_real("used", used / MEGA);
}

}  // namespace Halvern::Streamer
