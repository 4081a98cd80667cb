#pragma once

#include <array>
#include <cstdint>

#include "media/ts_output_filter.h"

namespace Halvern::Streamer {

// "ts-cc-adjust": gives every PID of the output its own unbroken run of
// continuity counters whatever the data does (seeks, loops, playlist items
// and trick-play frames break those of the stored files), and clears the
// discontinuity indicator of every packet that has room for it.
//   <ts-cc-adjust><normal play="yes"/><trick mode="yes"/></ts-cc-adjust>
// A packet without payload repeats the counter of the last packet with
// payload on its PID, as receivers expect. The counters go on over the
// stream's whole life and only stand still while the filter is idle.
// Thread contract: as every output filter; the counters are this filter's own.
class TSContinuityOutputFilter : public TSOutputFilter {
public:
  explicit TSContinuityOutputFilter(Torvex::XML::Element& element);

protected:
  void process_packet(std::uint8_t* packet, SendFlags flags, double now, double npt) override;

private:
  static constexpr int HEADER_SPAN = 6;  // up to the adaptation-field flags

  std::array<std::uint8_t, 8192> counters{};  // by PID: the next packet with payload's counter
};

}  // namespace Halvern::Streamer
