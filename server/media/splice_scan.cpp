/*
 * Walks transport stream packets to find the first PCR and, for each PID, the first DTS, the
 * earliest PTS and a picture length. add() hands whole packets to take_packet(), which updates the
 * PCR fields and the track that track_of() finds. result() copies these out and fills in picture
 * lengths the stamps did not give. Once done is set, by a missing sync byte, the byte limit or the
 * PCR window, add() takes nothing more. Stamps wrap, so they are compared through ahead().
 */
#include "media/splice_scan.h"

#include <algorithm>
#include <cmath>

#include "foundation/channel/block_reader.h"
#include "media/h264/rbsp_reader.h"
#include "media/h264/sps_reader.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/ts_reader.h"

namespace Halvern::Streamer {
namespace {

constexpr std::size_t PACKET = Torvex::MPEG::TSPacket::SIZE;
constexpr std::uint64_t STAMP_MODULUS = Torvex::MPEG::TIME_STAMP_MODULUS;
constexpr std::uint64_t TICKS_PER_SECOND = 90000;

// How far stamp a lies after b (negative: before), the shorter way round.
std::int64_t ahead(std::uint64_t a, std::uint64_t b, std::uint64_t modulus) {
  const auto m = static_cast<std::int64_t>(modulus);
  std::int64_t d = (static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b)) % m;
  // The remainder takes the sign of the difference, hence this correction. With a modulus of 100,
  // 2 against 98 gives -96, then 4; 98 against 2 gives 96, which the next line turns into -4.
  if (d < 0) d += m;
  return d >= m / 2 ? d - m : d;
}

// Ticks of one picture at an MPEG-2 frame_rate_code; 0 for a reserved code.
std::uint32_t mpeg2_frame_ticks(unsigned code) {
  // 23.976, 24, 25, 29.97, 30, 50, 59.94 and 60 pictures a second.
  constexpr std::uint32_t TICKS[] = {0, 3754, 3750, 3600, 3003, 3000, 1800, 1502, 1500};
  return code < std::size(TICKS) ? TICKS[code] : 0;
}

// The ticks of one frame by the timing of the SPS whose payload follows
// its NAL header byte at `data`; 0 when it has none.
std::uint32_t h264_frame_ticks(const std::uint8_t* data, std::size_t length) {
  Torvex::H264::RBSPReader in(data, length);
  Torvex::H264::SPS sps;
  if (!Torvex::H264::SPSReader(in).read(sps)) return 0;
  const std::uint64_t units = sps.num_units_in_tick;
  const std::uint64_t scale = sps.time_scale;
  // A frame is two ticks of the clock the parameters count.
  if (units == 0 || scale == 0) return 0;
  // Adding half the scale rounds to the nearest tick: 1001 units at a scale of 60000 give 3003, or
  // 29.97 frames a second.
  const std::uint64_t ticks = (2 * units * TICKS_PER_SECOND + scale / 2) / scale;
  return ticks > 0 && ticks < TICKS_PER_SECOND ? static_cast<std::uint32_t>(ticks) : 0;
}

}  // namespace

std::uint32_t SpliceScan::frame_ticks(const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i + 4 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t code = data[i + 3];
    // The frame rate code is the low half of the fourth byte after the start code; the high half
    // is the aspect ratio.
    if (code == 0xB3 && i + 7 < length) return mpeg2_frame_ticks(data[i + 7] & 0x0Fu);
    if ((code & 0x1F) == 7 && (code & 0x80) == 0) {
      // An SPS without usable timing does not end the search, since a later one may have it.
      if (const std::uint32_t ticks = h264_frame_ticks(data + i + 4, length - i - 4)) return ticks;
    }
  }
  return 0;
}

bool SpliceScan::add(const std::uint8_t* data, std::size_t length) {
  for (std::size_t at = 0; !done && at + PACKET <= length; at += PACKET) {
    if (data[at] != Torvex::MPEG::TSPacket::SYNC_BYTE) {
      // The scan ends here without looking for another sync byte; what it has found stays
      // available to result().
      done = true;
      break;
    }
    take_packet(data + at);
    // Counted after the packet is taken, so that first_pcr_at is the offset of that packet's first
    // byte.
    read += PACKET;
    if (read >= MAX_BYTES) done = true;
  }
  return !done;
}

void SpliceScan::take_packet(const std::uint8_t* packet) {
  Torvex::MPEG::TSPacket header;
  int payload_length = 0;
  std::size_t header_length = 0;
  if (!Torvex::MPEG::TSReader::parse(packet, PACKET, header, payload_length, header_length)) return;
  if (header.pcr >= 0) {
    const auto pcr = static_cast<std::uint64_t>(std::llround(header.pcr * Torvex::MPEG::PCR_RATE));
    if (!pcr_seen) {
      pcr_seen = true;
      first_pcr = pcr;
      first_pcr_at = read;
    } else if (ahead(pcr, first_pcr, Torvex::MPEG::PCR_MODULUS) >=
               static_cast<std::int64_t>(WINDOW * Torvex::MPEG::PCR_RATE)) {
      done = true;
      return;
    }
  }
  // Tested after the PCR, which sits in the adaptation field and is readable even when the payload
  // is scrambled.
  if (payload_length <= 0 || header.scrambling != 0) return;
  const std::uint8_t* payload = packet + (PACKET - static_cast<std::size_t>(payload_length));
  const auto video = [](const Track* track) { return track && track->type == Torvex::MPEG::PESPacket::Type::VIDEO; };
  if (!header.payload_unit_start) {
    Track* track = track_of(header.pid, false);
    // A PID is unknown until a PES with a PTS has started on it, so the tail of a PES begun
    // earlier is skipped.
    if (!track) return;
    if (video(track) && !track->head_done) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(payload_length), HEAD_BYTES - track->head.size());
      track->head.insert(track->head.end(), payload, payload + n);
      track->head_done = track->head.size() >= HEAD_BYTES;
    } else if (!video(track) && track->pes == 1) {
      track->frames.add(payload, static_cast<std::size_t>(payload_length));
    }
    return;
  }
  Torvex::Channel::BlockReader in(payload, static_cast<std::uint64_t>(payload_length));
  Torvex::MPEG::PESPacket pes;
  int pes_payload = 0;
  if (!Torvex::MPEG::PESReader(in).read(pes, pes_payload) || pes.pts < 0) return;
  Track* track = track_of(header.pid, true);
  if (!track) return;
  if (track->pes > 0 && !track->head.empty()) track->head_done = true;  // only the first PES's head
  const std::uint64_t pts = Torvex::MPEG::stamp_ticks(pes.pts);
  // Without a DTS of its own, a PES is decoded at its PTS.
  const std::uint64_t dts = pes.dts >= 0 ? Torvex::MPEG::stamp_ticks(pes.dts) : pts;
  Splice::Stamps& stamps = track->stamps;
  if (track->pes == 0) {
    track->type = pes.type;
    stamps.earliest_pts = pts;
    stamps.first_dts = dts;
  } else {
    if (ahead(pts, stamps.earliest_pts, STAMP_MODULUS) < 0) stamps.earliest_pts = pts;
    // The first plausible step is kept as the picture length: a DTS of 180000 followed by 183600
    // gives 3600, or 25 pictures a second. Steps backwards, or of a second or more, are ignored.
    const std::int64_t step = ahead(dts, track->last_dts, STAMP_MODULUS);
    if (video(track) && stamps.frame == 0 && step > 0 && step < static_cast<std::int64_t>(TICKS_PER_SECOND))
      stamps.frame = static_cast<std::uint32_t>(step);
  }
  track->last_dts = dts;
  ++track->pes;
  if (track->pes > 1) return;
  // What the first PES carries follows its header.
  const std::uint8_t* body = payload + in.offset;
  const auto length = static_cast<std::size_t>(in.remaining());
  if (video(track))
    track->head.assign(body, body + std::min(length, HEAD_BYTES));
  else
    track->frames.begin(body, length);
}

SpliceScan::Track* SpliceScan::track_of(std::uint16_t pid, bool create) {
  for (std::size_t i = 0; i < track_count; ++i)
    if (tracks[i].stamps.pid == pid) return &tracks[i];
  // With the table full, further PIDs are left out and the known ones carry on.
  if (!create || track_count == tracks.size()) return nullptr;
  Track& track = tracks[track_count++];
  track.stamps.pid = pid;
  return &track;
}

bool SpliceScan::result(Splice& splice) const {
  if (!pcr_seen) return false;
  splice.pcr = first_pcr;
  splice.pcr_at = first_pcr_at;
  splice.count = track_count;
  for (std::size_t i = 0; i < track_count; ++i) {
    const Track& track = tracks[i];
    splice.streams[i] = track.stamps;
    splice.streams[i].kind = kind_of(track.type, track.frames);
    // No usable DTS step was seen, as with a single picture, so the saved head is searched for a
    // frame rate.
    if (track.type == Torvex::MPEG::PESPacket::Type::VIDEO && track.stamps.frame == 0)
      splice.streams[i].frame = frame_ticks(track.head.data(), track.head.size());
  }
  return true;
}

}  // namespace Halvern::Streamer
