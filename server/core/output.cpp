#include "core/output.h"

#include <algorithm>

#include "core/output_filter.h"
#include "core/rate_profile.h"
#include "core/registry_lookup.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {

Output::FilterRegistry Output::filter_registry;
Output::RateProfileRegistry Output::rate_profile_registry;

namespace {

// A misspelt name would silently leave a stream without its framing or rate
// limit, so it is reported; the rest of the chain is still built.
template <typename Base, typename Registry>
void build_chain(Torvex::XML::Element& list, Registry& registry, std::vector<std::unique_ptr<Base>>& chain,
                 const char* kind, const std::string& output_id) {
  for (auto* child : child_elements(list)) {
    if (std::unique_ptr<Base> made = create_from_registry(registry, *child)) {
      chain.push_back(std::move(made));
    } else {
      Torvex::Log::Error log;
      log << "Unknown " << kind << " '" << child->name << "' in output '" << output_id << "' ignored" << std::endl;
    }
  }
}

}  // namespace

Output::Output(Torvex::XML::Element& element) : Module(element) {
  packet_size = static_cast<std::uint32_t>(config_accessor.get_value_int("packet/@size", 1316));
  build_chain(element.get_child("filters"), filter_registry, filters, "output filter", id);
  build_chain(element.get_child("rate-profiles"), rate_profile_registry, rate_profiles, "rate profile", id);
  // A profile that cannot pace (a fixed rate of nothing) would stall every
  // stream on this output; such an output is not used at all.
  for (const auto& profile : rate_profiles) {
    if (profile->is_valid()) continue;
    Torvex::Log::Error log;
    log << "Output '" << id << "' not used: its rate profile '" << profile->id << "' is misconfigured" << std::endl;
    valid = false;
  }
  std::string source_address = config_accessor.get_value("source/@address");
  if (source_address.empty()) source_address = "0.0.0.0";
  source = Torvex::Net::EndPoint(Torvex::Net::IPAddress(source_address), 0);
  if (!source.host.valid()) {
    Torvex::Log::Error log;
    log << "Output '" << id << "' not used: its source " << Torvex::Net::IPAddress::why_unusable(source_address)
        << std::endl;
    valid = false;
  }
}

Output::~Output() = default;

int Output::send(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags,
                 std::uint64_t available, std::uint64_t budget, double now, double npt, const DueTimes* due) {
  const std::uint64_t n = packet_size;
  if (budget != 0 && budget < n) return 0;
  if (n > available && !has(flags, SendFlags::SHORT_ALLOWED)) return 0;
  // A receiver that is behind is skipped until it has caught up; the data
  // stays with the stream.
  if (backed_up() && !has(flags, SendFlags::END_OF_STREAM)) return 0;
  // A budget of 0 cuts to nothing: that is the final, empty packet.
  std::uint64_t kept = data.limit(std::min(n, budget));
  const Splice* ahead = std::exchange(splice, nullptr);
  for (const auto& f : filters) {
    f->set_due_times(due);
    f->set_splice(ahead, splice_offset);
    f->filter(data, destinations, flags, now, npt);
    pause_asked += f->take_pause();
  }
  if (!send_data(data, destinations, flags)) return -1;
  return static_cast<int>(kept);
}

int Output::get_rate(int rate, double elapsed) {
  for (const auto& r : rate_profiles) rate = r->get_rate(rate, elapsed);
  return rate;
}

}  // namespace Halvern::Streamer
