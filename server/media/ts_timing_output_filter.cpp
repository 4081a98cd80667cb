#include "media/ts_timing_output_filter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/output.h"
#include "foundation/channel/block_reader.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pes_packet.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/ts_reader.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, TSTimingOutputFilter, Torvex::XML::Element&> registration(
    &Output::filter_registry, "ts-timing-adjust");

constexpr int PCR_AT = 6;  // the PCR leads the adaptation field's optional fields
constexpr std::int64_t PCR_TICKS_PER_STAMP_TICK = 300;
// The longest a PCR interval may be; a pause must not stretch one beyond it.
constexpr std::int64_t MAX_PCR_INTERVAL = 2700000;  // 27 MHz ticks: 100 ms
constexpr std::uint64_t STAMP_MODULUS = Torvex::MPEG::TIME_STAMP_MODULUS;
// How far a PCR may stray from the time its bytes take at its stream's
// rate: what a multiplexer may leave in it.
constexpr std::int64_t PCR_ACCURACY = 14;  // 27 MHz ticks: 500 ns

// value on a clock that wraps at modulus.
std::uint64_t wrapped(std::int64_t value, std::uint64_t modulus) {
  const auto m = static_cast<std::int64_t>(modulus);
  value %= m;
  if (value < 0) value += m;
  return static_cast<std::uint64_t>(value);
}

// How far time stamp a lies after b (negative: before), the shorter way
// round the 33-bit clock.
std::int64_t ahead(std::uint64_t a, std::uint64_t b) {
  const auto half = static_cast<std::int64_t>(STAMP_MODULUS / 2);
  const auto d = static_cast<std::int64_t>(wrapped(static_cast<std::int64_t>(a - b), STAMP_MODULUS));
  return d >= half ? d - 2 * half : d;
}

// Rounded toward minus infinity, so that a negative offset rounds the same
// way as a positive one.
std::int64_t floor_divide(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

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

}  // namespace

TSTimingOutputFilter::TSTimingOutputFilter(Torvex::XML::Element& element) : TSOutputFilter(element, TS_PACKET_SIZE) {
  discontinuity_delta = config_accessor.get_value_real("discontinuity/@delta", 1.0);
  // Half the stamps' round is the most a shortfall can be.
  const double limit =
      std::min(discontinuity_delta, static_cast<double>(STAMP_MODULUS / 2) / Torvex::MPEG::TIME_STAMP_RATE);
  shortfall_limit = limit > 0 ? std::llround(limit * Torvex::MPEG::TIME_STAMP_RATE) : 0;
  Torvex::Log::Detail() << "Creating TS timing adjustment filter" << std::endl;
}

double TSTimingOutputFilter::get_offset() const { return static_cast<double>(offset) / Torvex::MPEG::PCR_RATE; }

void TSTimingOutputFilter::filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations,
                                  SendFlags flags, double now, double npt) {
  normal_unit = false;
  // A splice whose first PCR never came was left for trick play.
  if (has(flags, SendFlags::TRICK_PLAY)) unsettle();
  unit_due = now;
  walked = 0;
  pending = std::exchange(splice, nullptr);
  TSOutputFilter::filter(data, destinations, flags, now, npt);
}

double TSTimingOutputFilter::take_pause() {
  // One pause per PCR interval, after a unit of normal play this filter
  // worked on.
  if (owed <= 0 || paid != 0 || !normal_unit) return 0.0;
  // A stream whose PCRs already lie that far apart pays at once.
  const std::int64_t room = longest_step < MAX_PCR_INTERVAL ? MAX_PCR_INTERVAL - longest_step : owed;
  paid = std::min(owed, room);
  return static_cast<double>(paid) / Torvex::MPEG::PCR_RATE;
}

void TSTimingOutputFilter::process_packet(std::uint8_t* packet, SendFlags flags, double now, double) {
  const bool unit_start = packet[1] & PAYLOAD_UNIT_START;
  const bool track = !has(flags, SendFlags::TRICK_PLAY);
  normal_unit = track;
  const std::uint64_t at = std::exchange(walked, walked + TS_PACKET_SIZE);
  const std::uint64_t here = std::exchange(life_walked, life_walked + TS_PACKET_SIZE);
  if (pending && at >= splice_offset) {
    if (track) settle(*pending, now, at, here);
    pending = nullptr;
  }
  if (!unit_start && track) count_frames(packet);
  if (!unit_start && !((packet[3] & ADAPTATION_FIELD) && (packet[5] & PCR_FLAG))) return;

  Torvex::Channel::BlockReader in(packet, TS_PACKET_SIZE);
  Torvex::MPEG::TSPacket header;
  int payload_length = 0;
  if (!Torvex::MPEG::TSReader(in).read(header, payload_length)) return;

  if (header.pcr >= 0) take_pcr(packet, header.pcr, now, !track, here);
  // A scrambled payload hides its PES header.
  if (header.payload_unit_start && header.scrambling == 0) shift_time_stamps(packet, payload_length, track);
}

void TSTimingOutputFilter::take_pcr(std::uint8_t* packet, double pcr, double now, bool trick, std::uint64_t here) {
  const auto read = static_cast<std::uint64_t>(std::llround(pcr * Torvex::MPEG::PCR_RATE));
  if (!pcr_seen) {
    pcr_seen = true;
    last_pcr = read;
    last_pcr_sent = static_cast<std::int64_t>(read) - offset;
    last_time = now;
    last_pcr_at = here;
  }
  // Any PCR but the settled stretch's first shows that stretch never came.
  if (read != settled_pcr) unsettle();
  // The pause asked for since the last PCR has passed.
  owed -= paid;
  const double step = pcr - static_cast<double>(last_pcr) / Torvex::MPEG::PCR_RATE;
  // A clock that stands still has jumped too: a clip of one PCR loops onto
  // the same value. The stretch settled for has jumped however short its
  // step, and so has every PCR of trick play: its frames, a GOP or two
  // apart, are spread over the time until the next is due.
  if (settled || trick || step <= 0 || step >= discontinuity_delta) {
    // The real time between the two holds the pause.
    const std::int64_t gap = std::llround(std::max(now - last_time, 0.0) * Torvex::MPEG::PCR_RATE);
    offset = static_cast<std::int64_t>(read) - (last_pcr_sent + gap);
    if (settled) {
      owed = offset - settled_offset;
    } else {
      for (std::size_t i = 0; i < stream_count; ++i) streams[i].rejoining = true;
    }
    settled = false;
    pace = Pace{};
  } else {
    offset -= paid;
    const auto ticks = static_cast<std::int64_t>(read - last_pcr);
    longest_step = std::max(longest_step, ticks);
    pace.take(ticks, here - last_pcr_at);
  }
  paid = 0;
  last_time = now;
  last_pcr_at = here;
  last_pcr = read;
  last_pcr_sent = static_cast<std::int64_t>(read) - offset;
  // The PES that stepped back before the jump's PCR are behind us.
  early = 0;
  if (offset != 0) write_pcr(packet + PCR_AT, wrapped(last_pcr_sent, Torvex::MPEG::PCR_MODULUS));
}

void TSTimingOutputFilter::settle(const Splice& stretch, double now, std::uint64_t at, std::uint64_t here) {
  if (!pcr_seen) return;
  unsettle();
  // The next item may be the same stretch going on (the next file of a
  // recording): its PCR then steps from the last as the stream's own PCRs
  // step. Where the stream moved, its data jump whatever their clock says:
  // a seek a GOP on must keep the PCR to its packets' due times, however
  // near its step comes to the time between them.
  const auto step = static_cast<std::int64_t>(stretch.pcr - last_pcr);
  if (stretch.cause == Splice::Cause::NEXT_ITEM && step > 0 &&
      static_cast<double>(step) < discontinuity_delta * Torvex::MPEG::PCR_RATE &&
      step <= pace.reach(here - last_pcr_at + stretch.pcr_at))
    return;
  // When the stretch's first PCR is due, at the pace of this unit's bytes:
  // take_pcr places it by the same rule.
  double pcr_due = now + (due_at(unit_due, at + stretch.pcr_at) - due_at(unit_due, at));
  if (!std::isfinite(pcr_due)) pcr_due = now;  // no rate known that far
  const std::int64_t gap = std::llround(std::max(pcr_due - last_time, 0.0) * Torvex::MPEG::PCR_RATE);
  const std::int64_t next_offset = static_cast<std::int64_t>(stretch.pcr) - (last_pcr_sent + gap);
  // What is still owed once the pause asked for before has passed.
  const std::int64_t debt = owed - paid;
  std::int64_t extra = splice_shortfall(stretch, floor_divide(next_offset - debt, PCR_TICKS_PER_STAMP_TICK));
  if (extra >= shortfall_limit) extra = 0;
  unsettled_offset = offset;
  unsettled_owed = debt;
  offset = next_offset;
  owed = debt + extra * PCR_TICKS_PER_STAMP_TICK;
  settled = true;
  settled_offset = offset - owed;
  settled_pcr = stretch.pcr;
  early = 0;
  for (std::size_t i = 0; i < stream_count; ++i) {
    streams[i].rejoining = false;
    streams[i].spliced = true;
  }
}

void TSTimingOutputFilter::unsettle() {
  if (!settled) return;
  settled = false;
  offset = unsettled_offset;
  // The debt stays as it was; a pause asked for since, which the next PCR
  // takes off, paid what the settle added.
  owed = unsettled_owed + paid;
  // Its stamps did not come either: each stream follows on from its last
  // PES as it would have.
  for (std::size_t i = 0; i < stream_count; ++i) streams[i].spliced = false;
}

std::int64_t TSTimingOutputFilter::splice_shortfall(const Splice& stretch, std::int64_t base) const {
  const auto sent_as = [base](std::uint64_t stamp) {
    return wrapped(static_cast<std::int64_t>(stamp) - base, STAMP_MODULUS);
  };
  std::int64_t need = 0;
  const StreamClock* lead = nullptr;  // the first video stream, whose frames set the grid
  std::int64_t lead_need = 0;
  std::int64_t lead_frame = 0;
  for (std::size_t i = 0; i < stream_count; ++i) {
    const StreamClock& stream = streams[i];
    const Splice::Stamps* first = stretch.find(stream.pid);
    const StreamKind kind = stream.kind();
    if (!stream.seen || !first || kind == StreamKind::SPARSE || first->kind == StreamKind::SPARSE) continue;
    std::uint64_t frame = stream.duration();
    if (kind == StreamKind::VIDEO && stream.step == 0 && first->frame != 0) frame = first->frame;
    const auto end = wrapped(static_cast<std::int64_t>(stream.latest_pts + frame), STAMP_MODULUS);
    const auto next_dts = wrapped(static_cast<std::int64_t>(stream.last_sent + frame), STAMP_MODULUS);
    const std::int64_t pts_need = ahead(end, sent_as(first->earliest_pts));
    need = std::max({need, pts_need, ahead(next_dts, sent_as(first->first_dts))});
    if (kind == StreamKind::VIDEO && !lead) {
      lead = &stream;
      lead_need = pts_need;
      lead_frame = static_cast<std::int64_t>(frame);
    }
  }
  // The pictures go on a whole number of frames after the last one: a
  // fraction of a frame makes a decoder or remuxer round two pictures onto
  // one time. Sound takes what is left.
  if (lead && lead_frame > 1) need = lead_need + (need - lead_need + lead_frame - 1) / lead_frame * lead_frame;
  return need;
}

void TSTimingOutputFilter::shift_time_stamps(std::uint8_t* packet, int payload_length, bool track) {
  const int start = static_cast<int>(TS_PACKET_SIZE) - payload_length;
  Torvex::Channel::BlockReader in(packet + start, static_cast<std::uint64_t>(payload_length));
  Torvex::MPEG::PESPacket pes;
  int pes_payload = 0;
  // Padding, private stream 2 and the like have no header to hold stamps.
  if (!Torvex::MPEG::PESReader(in).read(pes, pes_payload) || pes.pts < 0) return;
  if (track) {
    if (StreamClock* stream = clock_of(static_cast<std::uint16_t>(pid_of(packet)))) {
      const std::uint64_t pts = Torvex::MPEG::stamp_ticks(pes.pts);
      follow_on(*stream, pts, pes.dts >= 0 ? Torvex::MPEG::stamp_ticks(pes.dts) : pts, pes_payload);
      stream->type = pes.type;
      // A private stream is sound when its payload reads as audio frames.
      if (pes.type != Torvex::MPEG::PESPacket::Type::VIDEO)
        stream->frames.begin(packet + start + in.offset, static_cast<std::size_t>(in.remaining()));
    }
  }
  const std::int64_t shift = stamp_offset();
  if (shift != 0) Torvex::MPEG::shift_time_stamps(packet + start, pes, shift);
}

void TSTimingOutputFilter::count_frames(const std::uint8_t* packet) {
  if (!(packet[3] & PAYLOAD)) return;
  const unsigned pid = pid_of(packet);
  for (std::size_t i = 0; i < stream_count; ++i) {
    if (streams[i].pid != pid) continue;
    const unsigned start = packet[3] & ADAPTATION_FIELD ? 5u + packet[4] : 4u;
    const bool frames = streams[i].type != Torvex::MPEG::PESPacket::Type::VIDEO;
    if (frames && start < TS_PACKET_SIZE) streams[i].frames.add(packet + start, TS_PACKET_SIZE - start);
    return;
  }
}

void TSTimingOutputFilter::follow_on(StreamClock& stream, std::uint64_t pts, std::uint64_t dts, int length) {
  bool jumped = true;  // the PES starts a stretch of its stream's stamps
  // Sparse data neither waits for its own last PES nor moves the others'.
  const bool paced = stream.kind() != StreamKind::SPARSE;
  if (stream.seen && !stream.spliced) {
    const auto frame = static_cast<std::int64_t>(stream.duration());
    const std::uint64_t next_dts = wrapped(static_cast<std::int64_t>(stream.last_sent) + frame, STAMP_MODULUS);
    const std::uint64_t next_pts = wrapped(static_cast<std::int64_t>(stream.latest_pts) + frame, STAMP_MODULUS);
    if (stream.rejoining) {
      const std::int64_t shortfall = std::max(ahead(next_dts, sent(dts)), ahead(next_pts, sent(pts)));
      if (paced && shortfall > 0 && shortfall < shortfall_limit) owed += shortfall * PCR_TICKS_PER_STAMP_TICK;
    } else if (ahead(sent(dts), stream.last_sent) <= 0) {
      if (paced) early -= ahead(next_dts, sent(dts));
    } else {
      jumped = false;
      const std::int64_t step = ahead(dts, stream.last_read);
      if (step > 0) stream.step = static_cast<std::uint64_t>(step);
    }
  }
  stream.seen = true;
  stream.rejoining = false;
  stream.spliced = false;
  stream.last_read = dts;
  stream.last_sent = sent(dts);
  if (jumped || ahead(sent(pts), stream.latest_pts) > 0) stream.latest_pts = sent(pts);
  stream.previous_length = stream.length;
  stream.length = length;
}

std::uint64_t TSTimingOutputFilter::StreamClock::duration() const {
  const bool pictures = type == Torvex::MPEG::PESPacket::Type::VIDEO;
  if (const std::uint64_t ticks = pictures ? 0 : frames.ticks()) return ticks;
  if (step == 0) return 1;
  if (pictures) return step;
  if (length > 0 && previous_length > length)
    return std::max<std::uint64_t>(
        1, step * static_cast<std::uint64_t>(length) / static_cast<std::uint64_t>(previous_length));
  return step;
}

void TSTimingOutputFilter::Pace::take(std::int64_t ticks, std::uint64_t bytes) {
  longest = std::max(longest, ticks);
  if (fastest_ticks == 0 || static_cast<double>(bytes) * static_cast<double>(fastest_ticks) >
                                static_cast<double>(fastest_bytes) * static_cast<double>(ticks)) {
    fastest_bytes = bytes;
    fastest_ticks = ticks;
  }
}

std::int64_t TSTimingOutputFilter::Pace::reach(std::uint64_t bytes) const {
  if (fastest_ticks == 0) return MAX_PCR_INTERVAL;
  const double ticks_per_byte = static_cast<double>(fastest_ticks) / static_cast<double>(fastest_bytes);
  return std::max<std::int64_t>(longest, std::llround(static_cast<double>(bytes) * ticks_per_byte) + PCR_ACCURACY);
}

TSTimingOutputFilter::StreamClock* TSTimingOutputFilter::clock_of(std::uint16_t pid) {
  for (std::size_t i = 0; i < stream_count; ++i)
    if (streams[i].pid == pid) return &streams[i];
  if (stream_count == MAX_STREAMS) return nullptr;
  streams[stream_count] = StreamClock{};
  streams[stream_count].pid = pid;
  return &streams[stream_count++];
}

std::int64_t TSTimingOutputFilter::stamp_offset() const {
  return floor_divide(offset - owed, PCR_TICKS_PER_STAMP_TICK) + early;
}

std::uint64_t TSTimingOutputFilter::sent(std::uint64_t stamp) const {
  return wrapped(static_cast<std::int64_t>(stamp) - stamp_offset(), STAMP_MODULUS);
}

}  // namespace Halvern::Streamer
