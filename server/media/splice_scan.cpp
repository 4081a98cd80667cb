#include "media/splice_scan.h"

#include <algorithm>
#include <cmath>

#include "foundation/channel/bit_reader.h"
#include "foundation/channel/block_reader.h"
#include "foundation/channel/error.h"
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
  if (d < 0) d += m;
  return d >= m / 2 ? d - m : d;
}

// Ticks of one picture at an MPEG-2 frame_rate_code; 0 for a reserved code.
std::uint32_t mpeg2_frame_ticks(unsigned code) {
  // 23.976, 24, 25, 29.97, 30, 50, 59.94 and 60 pictures a second.
  constexpr std::uint32_t TICKS[] = {0, 3754, 3750, 3600, 3003, 3000, 1800, 1502, 1500};
  return code < std::size(TICKS) ? TICKS[code] : 0;
}

// The payload of the NAL unit whose header byte is at data[0], up to the
// next start code, with its emulation prevention bytes taken out.
std::vector<std::uint8_t> nal_payload(const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = data[i];
    if (zeros >= 2 && b == 1) break;  // the next start code
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

void skip_scaling_list(Torvex::Channel::BitReader& bits, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int delta = Torvex::Channel::BitReader::signed_exp_golomb(bits.read_exp_golomb());
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// A sequence parameter set's timing, as the ticks of one frame; 0 when it
// has none.
std::uint32_t h264_frame_ticks(const std::vector<std::uint8_t>& sps) {
  Torvex::Channel::BlockReader in(sps.data(), sps.size());
  Torvex::Channel::BitReader bits(in);
  const auto ue = [&bits] { return bits.read_exp_golomb(); };
  const auto se = [&bits] { return Torvex::Channel::BitReader::signed_exp_golomb(bits.read_exp_golomb()); };
  try {
    const std::uint32_t profile = bits.read_bits(8);
    bits.read_bits(16);  // constraint flags and level
    ue();                // seq_parameter_set_id
    constexpr std::uint32_t HIGH_PROFILES[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(HIGH_PROFILES), std::end(HIGH_PROFILES), profile) != std::end(HIGH_PROFILES)) {
      const std::uint32_t chroma = ue();
      if (chroma == 3) bits.read_bit();
      ue();
      ue();
      bits.read_bit();
      if (bits.read_bit())
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
          if (bits.read_bit()) skip_scaling_list(bits, i < 6 ? 16 : 64);
    }
    ue();  // log2_max_frame_num_minus4
    const std::uint32_t order_type = ue();
    if (order_type == 0) {
      ue();
    } else if (order_type == 1) {
      bits.read_bit();
      se();
      se();
      for (std::uint32_t n = ue(), i = 0; i < n && i < 256; ++i) se();
    }
    ue();  // max_num_ref_frames
    bits.read_bit();
    ue();  // width and height in macroblocks
    ue();
    if (!bits.read_bit()) bits.read_bit();  // frame_mbs_only, mb_adaptive_frame_field
    bits.read_bit();
    if (bits.read_bit())
      for (int i = 0; i < 4; ++i) ue();  // cropping
    if (!bits.read_bit()) return 0;      // no VUI
    if (bits.read_bit() && bits.read_bits(8) == 255) bits.read_bits(32);
    if (bits.read_bit()) bits.read_bit();
    if (bits.read_bit()) {
      bits.read_bits(4);
      if (bits.read_bit()) bits.read_bits(24);
    }
    if (bits.read_bit()) {
      ue();
      ue();
    }
    if (!bits.read_bit()) return 0;
    const std::uint64_t units = bits.read_bits(32);
    const std::uint64_t scale = bits.read_bits(32);
    // A frame is two ticks of the clock the parameters count.
    if (units == 0 || scale == 0) return 0;
    const std::uint64_t ticks = (2 * units * TICKS_PER_SECOND + scale / 2) / scale;
    return ticks > 0 && ticks < TICKS_PER_SECOND ? static_cast<std::uint32_t>(ticks) : 0;
  } catch (const Torvex::Channel::Error&) {
    return 0;
  }
}

}  // namespace

std::uint32_t SpliceScan::frame_ticks(const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i + 4 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t code = data[i + 3];
    if (code == 0xB3 && i + 7 < length) return mpeg2_frame_ticks(data[i + 7] & 0x0Fu);
    if ((code & 0x1F) == 7 && (code & 0x80) == 0) {
      if (const std::uint32_t ticks = h264_frame_ticks(nal_payload(data + i + 3, length - i - 3))) return ticks;
    }
  }
  return 0;
}

bool SpliceScan::add(const std::uint8_t* data, std::size_t length) {
  std::size_t at = 0;
  if (partial_length > 0 && !done) {
    const std::size_t n = std::min(PACKET - partial_length, length);
    std::copy_n(data, n, partial.begin() + static_cast<std::ptrdiff_t>(partial_length));
    partial_length += n;
    at = n;
    if (partial_length < PACKET) return true;
    partial_length = 0;
    take(partial.data());
  }
  for (; !done && at + PACKET <= length; at += PACKET) take(data + at);
  if (!done && at < length) {
    partial_length = length - at;
    std::copy_n(data + at, partial_length, partial.begin());
  }
  return !done;
}

void SpliceScan::take(const std::uint8_t* packet) {
  if (packet[0] != Torvex::MPEG::TSPacket::SYNC_BYTE) {
    done = true;
    return;
  }
  take_packet(packet);
  read += PACKET;
  if (read >= MAX_BYTES) done = true;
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
  if (payload_length <= 0 || header.scrambling != 0) return;
  const std::uint8_t* payload = packet + (PACKET - static_cast<std::size_t>(payload_length));
  if (!header.payload_unit_start) {
    Track* track = track_of(header.pid, false);
    if (track && track->stamps.video && !track->head_done) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(payload_length), HEAD_BYTES - track->head.size());
      track->head.insert(track->head.end(), payload, payload + n);
      track->head_done = track->head.size() >= HEAD_BYTES;
    }
    return;
  }
  Torvex::Channel::BlockReader in(payload, static_cast<std::uint64_t>(payload_length));
  Torvex::MPEG::PESPacket pes;
  int pes_payload = 0;
  if (!Torvex::MPEG::PESReader(in).read(pes, pes_payload) || pes.pts < 0 ||
      pes.type == Torvex::MPEG::PESPacket::Type::OTHER)
    return;
  Track* track = track_of(header.pid, true);
  if (!track) return;
  if (track->pes > 0 && !track->head.empty()) track->head_done = true;  // only the first PES's head
  const std::uint64_t pts = Torvex::MPEG::decode_time_stamp(payload + 9);
  const std::uint64_t dts = pes.dts >= 0 ? Torvex::MPEG::decode_time_stamp(payload + 14) : pts;
  Splice::Stamps& stamps = track->stamps;
  if (track->pes == 0) {
    stamps.video = pes.type == Torvex::MPEG::PESPacket::Type::VIDEO;
    stamps.earliest_pts = pts;
    stamps.first_dts = dts;
  } else {
    if (ahead(pts, stamps.earliest_pts, STAMP_MODULUS) < 0) stamps.earliest_pts = pts;
    const std::int64_t step = ahead(dts, track->last_dts, STAMP_MODULUS);
    if (stamps.video && stamps.frame == 0 && step > 0 && step < static_cast<std::int64_t>(TICKS_PER_SECOND))
      stamps.frame = static_cast<std::uint32_t>(step);
  }
  track->last_dts = dts;
  ++track->pes;
  if (stamps.video && !track->head_done && track->pes == 1) {
    const std::size_t start = 9 + payload[8];
    if (start < static_cast<std::size_t>(payload_length))
      track->head.assign(payload + start, payload + std::min<std::size_t>(payload_length, start + HEAD_BYTES));
  }
}

SpliceScan::Track* SpliceScan::track_of(std::uint16_t pid, bool create) {
  for (std::size_t i = 0; i < track_count; ++i)
    if (tracks[i].stamps.pid == pid) return &tracks[i];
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
    if (track.stamps.video && track.stamps.frame == 0)
      splice.streams[i].frame = frame_ticks(track.head.data(), track.head.size());
  }
  return true;
}

}  // namespace Halvern::Streamer
