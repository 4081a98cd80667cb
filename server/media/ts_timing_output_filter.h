#pragma once

#include <cstdint>

#include "media/ts_output_filter.h"

namespace Halvern::Streamer {

// "ts-timing-adjust": keeps a stream's program clock running on across the
// jumps of its data (seeks, loops, playlist items, trick-play frames). At a
// jump it moves an offset so that the PCR sent next follows the previous
// one sent by the real time between them, but never by less than the
// packets between them take at the rate of the PCRs before (a stream that
// catches up sends both at once), and shifts every later PCR, PTS and DTS
// by that offset; until the first jump the data goes out untouched.
//   <ts-timing-adjust><discontinuity delta="seconds"/>
//     <normal play="yes"/><trick mode="yes"/></ts-timing-adjust>
// A forward PCR step of at least `delta` (default 1 s), or any step back,
// is a jump. Only the time fields change: every other byte of a packet and
// of its PES header (continuity counter, adaptation-field data) stays.
// Thread contract: as every output filter; the clock state is this
// filter's own.
class TSTimingOutputFilter : public TSOutputFilter {
public:
  explicit TSTimingOutputFilter(Torvex::XML::Element& element);

  double get_offset() const { return offset; }

protected:
  void process_packet(std::uint8_t* packet, SendFlags flags, double now, double npt) override;

private:
  void shift_time_stamps(std::uint8_t* packet, int payload_length) const;

  double discontinuity_delta = 1.0;  // seconds
  bool pcr_seen = false;
  double last_pcr = 0.0;                // seconds, as read from the data
  double last_time = 0.0;               // the stream thread's clock when last_pcr was read
  std::uint64_t packets_since_pcr = 0;  // counting the packet being read
  double seconds_per_packet = 0.0;      // by the last step that was no jump; 0 before one
  double offset = 0.0;                  // seconds taken off every PCR, PTS and DTS
  // The offset in clock ticks, so that every stamp moves by the same count.
  std::int64_t offset_27mhz = 0;
  std::int64_t offset_90khz = 0;
};

}  // namespace Halvern::Streamer
