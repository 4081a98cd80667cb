#include "media/ts_timing_output_filter.h"

#include <algorithm>
#include <cmath>

#include "core/output.h"
#include "foundation/channel/block_reader.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pes_packet.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/ts_reader.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, TSTimingOutputFilter, Torvex::XML::Element&> registration(
    &Output::filter_registry, "ts-timing-adjust");

constexpr int PCR_AT = 6;  // the PCR leads the adaptation field's optional fields
constexpr int PTS_AT = 9;  // from the PES start code
constexpr int TIME_STAMP_LENGTH = 5;

// ticks - offset on a clock that wraps at modulus: a stamp below zero wraps
// round rather than being lost.
std::uint64_t shifted(std::uint64_t ticks, std::int64_t offset, std::uint64_t modulus) {
  const auto m = static_cast<std::int64_t>(modulus);
  std::int64_t value = (static_cast<std::int64_t>(ticks) - offset % m) % m;
  if (value < 0) value += m;
  return static_cast<std::uint64_t>(value);
}

// Keeps the six reserved bits between base and extension as they were.
void write_pcr(std::uint8_t* field, std::uint64_t ticks) {
  const std::uint64_t base = ticks / 300;
  const std::uint64_t extension = ticks % 300;
  field[0] = static_cast<std::uint8_t>(base >> 25);
  field[1] = static_cast<std::uint8_t>(base >> 17);
  field[2] = static_cast<std::uint8_t>(base >> 9);
  field[3] = static_cast<std::uint8_t>(base >> 1);
  field[4] = static_cast<std::uint8_t>((base & 1) << 7 | (field[4] & 0x7E) | extension >> 8);
  field[5] = static_cast<std::uint8_t>(extension);
}

// Keeps the stamp's 4-bit prefix as it was.
void shift_stamp(std::uint8_t* stamp, std::int64_t offset) {
  const std::uint64_t ticks = shifted(Torvex::MPEG::decode_time_stamp(stamp), offset, Torvex::MPEG::TIME_STAMP_MODULUS);
  Torvex::MPEG::encode_time_stamp(ticks, static_cast<unsigned>(stamp[0] >> 4), stamp);
}

}  // namespace

TSTimingOutputFilter::TSTimingOutputFilter(Torvex::XML::Element& element) : TSOutputFilter(element, TS_PACKET_SIZE) {
  discontinuity_delta = config_accessor.get_value_real("discontinuity/@delta", 1.0);
  Torvex::Log::Detail() << "Creating TS timing adjustment filter" << std::endl;
}

void TSTimingOutputFilter::process_packet(std::uint8_t* packet, SendFlags, double now, double) {
  ++packets_since_pcr;
  const bool unit_start = packet[1] & PAYLOAD_UNIT_START;
  if (!unit_start && !((packet[3] & ADAPTATION_FIELD) && (packet[5] & PCR_FLAG))) return;

  Torvex::Channel::BlockReader in(packet, TS_PACKET_SIZE);
  Torvex::MPEG::TSPacket header;
  int payload_length = 0;
  if (!Torvex::MPEG::TSReader(in).read(header, payload_length)) return;

  if (header.pcr >= 0) {
    if (!pcr_seen) {
      pcr_seen = true;
      last_pcr = header.pcr;
      last_time = now;
    }
    const double step = header.pcr - last_pcr;
    if (step < 0 || step >= discontinuity_delta) {
      const double due = seconds_per_packet * static_cast<double>(packets_since_pcr);
      offset += step - std::max(now - last_time, due);
      offset_27mhz = std::llround(offset * Torvex::MPEG::PCR_RATE);
      offset_90khz = std::llround(offset * Torvex::MPEG::TIME_STAMP_RATE);
    } else if (step > 0) {
      seconds_per_packet = step / static_cast<double>(packets_since_pcr);
    }
    last_time = now;
    last_pcr = header.pcr;
    packets_since_pcr = 0;
    if (offset_27mhz != 0) {
      const auto ticks = static_cast<std::uint64_t>(std::llround(header.pcr * Torvex::MPEG::PCR_RATE));
      write_pcr(packet + PCR_AT, shifted(ticks, offset_27mhz, Torvex::MPEG::PCR_MODULUS));
    }
  }
  if (offset_90khz == 0 || !header.payload_unit_start) return;
  // A scrambled payload hides its PES header.
  if (header.scrambling == 0) shift_time_stamps(packet, payload_length);
}

void TSTimingOutputFilter::shift_time_stamps(std::uint8_t* packet, int payload_length) const {
  const int start = static_cast<int>(TS_PACKET_SIZE) - payload_length;
  Torvex::Channel::BlockReader in(packet + start, static_cast<std::uint64_t>(payload_length));
  Torvex::MPEG::PESPacket pes;
  int pes_payload = 0;
  // Only audio and video headers are read with their stamps; other streams
  // keep theirs.
  if (!Torvex::MPEG::PESReader(in).read(pes, pes_payload)) return;
  if (pes.pts >= 0) shift_stamp(packet + start + PTS_AT, offset_90khz);
  if (pes.dts >= 0) shift_stamp(packet + start + PTS_AT + TIME_STAMP_LENGTH, offset_90khz);
}

}  // namespace Halvern::Streamer
