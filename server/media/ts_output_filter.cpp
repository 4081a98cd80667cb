/*
 * Walks a unit in 188-byte steps and hands the start of each packet to the subclass's
 * process_packet, directly in the segment where those bytes are contiguous, otherwise through the
 * scratch copy.
 */
#include "media/ts_output_filter.h"

#include <algorithm>

#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {

TSOutputFilter::TSOutputFilter(Torvex::XML::Element& element, std::uint32_t packet_span)
    : OutputFilter(element), span(std::min(packet_span, TS_PACKET_SIZE)) {
  normal_play = config_accessor.get_value_bool("normal/@play", false);
  trick_mode = config_accessor.get_value_bool("trick/@mode", false);
}

void TSOutputFilter::filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags flags, double now,
                            double npt) {
  if (!(has(flags, SendFlags::TRICK_PLAY) ? trick_mode : normal_play)) return;
  for (std::uint64_t position = 0;; position += TS_PACKET_SIZE) {
    std::uint8_t* packet = nullptr;
    if (data.get_count() == 1) {
      const auto& segment = data[0];
      // Only the span has to be present, not a whole packet: with a span of 6, a segment of 382
      // bytes still yields a third packet at 376.
      if (segment.length < position + span) return;
      packet = segment.data + position;
    } else {
      const std::uint8_t* flat = data.get_flat_data(position, span, scratch, sizeof scratch);
      if (!flat) return;
      packet = const_cast<std::uint8_t*>(flat);  // a view into a segment, or our scratch
    }
    if (packet[0] != SYNC_BYTE) return;
    process_packet(packet, flags, due_at(now, position), npt);
    // Changes made through a pointer into a segment are already in the unit; only the scratch copy
    // must go back, before the next step reuses it.
    if (packet == scratch) data.replace(position, scratch, span);
  }
}

}  // namespace Halvern::Streamer
