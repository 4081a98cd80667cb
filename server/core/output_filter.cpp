/*
 * Checks an output's packet size against its filters and logs only the first that conflicts.
 */
#include "core/output_filter.h"

#include "foundation/log/stream.h"

namespace Halvern::Streamer {

bool OutputFilter::check_packet_size(const std::vector<std::unique_ptr<OutputFilter>>& chain, std::uint32_t packet_size,
                                     const std::string& output_id) {
  // 1316 is 7 * 188 and passes with any chain; 1400 leaves 84, so the filters decide.
  if (packet_size % TS_PACKET_SIZE == 0) return true;
  for (const auto& filter : chain) {
    if (!filter->needs_whole_packets()) continue;
    Torvex::Log::Error() << "Output '" << output_id << "' has packet size " << packet_size << ", not a multiple of "
                         << TS_PACKET_SIZE << " as its filter '" << filter->config.name << "' needs" << std::endl;
    return false;
  }
  return true;
}

}  // namespace Halvern::Streamer
