#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/destination.h"
#include "core/module.h"
#include "core/send_flags.h"

namespace Torvex::Misc {
class SegmentBuffer;
}

namespace Halvern::Streamer {

// One link of an output's filter chain: rewrites or wraps each send unit in
// place just before the output sends it. Called on the stream's stream thread.
class OutputFilter : public Module {
public:
  explicit OutputFilter(Torvex::XML::Element& element) : Module(element) {}
  virtual ~OutputFilter() = default;

  // now: when the unit's first byte is due on the stream thread's clock, in
  // seconds; each byte after it is due byte_time later than the one before.
  virtual void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags,
                      double now, double npt) = 0;
  // After each unit: seconds that must pass, with nothing of the stream
  // sent, before the next unit, because the filter moved its data's clock
  // on by as much; 0 for none. Taking it clears it.
  virtual double take_pause() { return 0.0; }
  // Before each unit: the seconds its bytes take one after the other at the
  // stream's rate; 0 when unknown (they count as due at once).
  void set_byte_time(double seconds) { byte_time = seconds; }

  // True for a filter that walks each unit as whole 188-byte transport-stream
  // packets from its start, so every unit must begin on a packet boundary.
  virtual bool needs_whole_packets() const { return false; }

  static constexpr std::uint32_t TS_PACKET_SIZE = 188;
  // Whether a chain can work on units of packet_size bytes: with a filter
  // that walks packets, only a multiple of 188 keeps units on packet
  // boundaries. A mismatch is logged as the output's configuration error.
  static bool check_packet_size(const std::vector<std::unique_ptr<OutputFilter>>& chain, std::uint32_t packet_size,
                                const std::string& output_id);

protected:
  double byte_time = 0.0;  // seconds
};

}  // namespace Halvern::Streamer
