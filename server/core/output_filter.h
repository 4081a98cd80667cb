#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/destination.h"
#include "core/due_times.h"
#include "core/module.h"
#include "core/read_records.h"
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
  // seconds; due_at tells when each later one is.
  virtual void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags,
                      double now, double npt) = 0;
  // After each unit: seconds that must pass, with nothing of the stream
  // sent, before the next unit, because the filter moved its data's clock
  // on by as much; 0 for none. Taking it clears it.
  virtual double take_pause() { return 0.0; }
  // Before each unit: when its bytes are due; null when unknown (all of
  // them at once). Valid until the next unit.
  void set_due_times(const DueTimes* times) { due_times = times; }
  // Before each unit: the splice that lies `offset` bytes into it (at 0 for
  // one that lay before it and no unit has been told of yet); null for none.
  // Valid until the next unit.
  void set_splice(const Splice* ahead, std::uint64_t offset) {
    splice = ahead;
    splice_offset = offset;
  }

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
  // When byte `offset` of the unit whose first byte is due `now` is due.
  double due_at(double now, std::uint64_t offset) const { return due_times ? now + due_times->after(offset) : now; }

  const Splice* splice = nullptr;
  std::uint64_t splice_offset = 0;

private:
  const DueTimes* due_times = nullptr;
};

}  // namespace Halvern::Streamer
