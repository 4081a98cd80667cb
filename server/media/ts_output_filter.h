#pragma once

#include <cstdint>
#include <vector>

#include "core/output_filter.h"

namespace Halvern::Streamer {

// Base of the filters that work on the transport-stream packets of each unit
// ("ts-timing-adjust", "ts-cc-adjust", "ts-pat-pmt-adjust"). It holds their
// two mode settings, "normal/@play" and "trick/@mode" (both false by
// default: such a filter does nothing until told), and walks the unit's
// packets from its start, stopping at the first position without a sync
// byte, so a filter placed after a wrapping filter finds nothing.
//
// Thread contract: as every output filter; the scratch packet is the
// filter's own.
class TSOutputFilter : public OutputFilter {
public:
  static constexpr std::uint8_t SYNC_BYTE = 0x47;

  // span: the bytes of each packet the filter needs (at most 188).
  TSOutputFilter(Torvex::XML::Element& element, std::uint32_t span);

  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags, double now,
              double npt) override;
  bool needs_whole_packets() const override { return true; }

protected:
  // Header bits the filters test: in byte 1, byte 3, and the adaptation
  // field's flags in byte 5.
  static constexpr std::uint8_t PAYLOAD_UNIT_START = 0x40;
  static constexpr std::uint8_t ADAPTATION_FIELD = 0x20;
  static constexpr std::uint8_t PAYLOAD = 0x10;
  static constexpr std::uint8_t DISCONTINUITY = 0x80;
  static constexpr std::uint8_t PCR_FLAG = 0x10;

  static unsigned pid_of(const std::uint8_t* packet) { return (packet[1] & 0x1Fu) << 8 | packet[2]; }

  // One packet's first `span` bytes, to be changed in place; changes to a
  // packet that straddles segments are written back after the call. now:
  // when the packet is due.
  virtual void process_packet(std::uint8_t* packet, SendFlags flags, double now, double npt) = 0;

  bool normal_play;
  bool trick_mode;

private:
  std::uint32_t span;
  std::uint8_t scratch[TS_PACKET_SIZE];
};

}  // namespace Halvern::Streamer
