// The PES header reader on the start of a packet's payload, as the server's
// filters and look-ahead and the indexer read it, and the shift of its time
// stamps that the timing filter makes in place. The input's first five
// bytes are the shift in 90 kHz ticks (less 2^39); the rest is the payload.
// A failed read leaves the record as it was. After the shift the header
// reads back the same but for its stamps, each moved by the shift modulo
// 2^33, with every bit outside them and their prefixes as they were (and
// no marker bit cleared). An audio or video header written back with the
// payload length read takes as many bytes, keeps its PES_packet_length and
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"

namespace {

using Torvex::MPEG::PESPacket;

constexpr std::size_t SHIFT_BYTES = 5;
constexpr std::size_t PTS_AT = 9;
constexpr std::size_t STAMP = 5;
constexpr std::uint64_t MODULUS = Torvex::MPEG::TIME_STAMP_MODULUS;
// Of each stamp byte: the bits of the count, and the marker bits.
constexpr std::uint8_t COUNT_BITS[STAMP] = {0x0E, 0xFF, 0xFE, 0xFF, 0xFE};
constexpr std::uint8_t MARKER_BITS[STAMP] = {0x01, 0x00, 0x01, 0x00, 0x01};

bool same(const PESPacket& a, const PESPacket& b, bool stamps) {
  return a.stream_number == b.stream_number && a.type == b.type && a.scrambling == b.scrambling &&
         a.data_alignment == b.data_alignment && a.stuffing_length == b.stuffing_length &&
         (!stamps || (a.pts == b.pts && a.dts == b.dts));
}

bool read(const std::uint8_t* bytes, std::size_t size, PESPacket& packet, int& payload_length, std::uint64_t& used) {
  Torvex::Channel::BlockReader in(bytes, size);
  const bool ok = Torvex::MPEG::PESReader(in).read(packet, payload_length);
  used = in.offset;
  return ok;
}

// The stamp `count` ticks before `ticks`, modulo 2^33.
std::uint64_t moved(double seconds, std::int64_t count) {
  const auto m = static_cast<std::int64_t>(MODULUS);
  const std::int64_t shift = (count % m + m) % m;
  return (Torvex::MPEG::stamp_ticks(seconds) + MODULUS - static_cast<std::uint64_t>(shift)) % MODULUS;
}

void check_shift(const std::vector<std::uint8_t>& original, const PESPacket& packet, std::int64_t ticks) {
  std::vector<std::uint8_t> header = original;
  Torvex::MPEG::shift_time_stamps(header.data(), packet, ticks);
  const std::size_t stamps = packet.pts < 0 ? 0 : packet.dts < 0 ? 1 : 2;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool in_stamp = i >= PTS_AT && i < PTS_AT + stamps * STAMP;
    const std::uint8_t count = in_stamp ? COUNT_BITS[(i - PTS_AT) % STAMP] : 0;
    const std::uint8_t marker = in_stamp ? MARKER_BITS[(i - PTS_AT) % STAMP] : 0;
    const auto kept = static_cast<std::uint8_t>(~(count | marker));
    if ((header[i] & kept) != (original[i] & kept)) std::abort();
    // A marker bit is 1 in every valid stamp; a shift may set one, never clear it.
    if ((original[i] & marker) && !(header[i] & marker)) std::abort();
  }
  PESPacket again;
  int length = 0;
  std::uint64_t used = 0;
  if (!read(header.data(), header.size(), again, length, used) || !same(again, packet, false)) std::abort();
  if ((packet.pts < 0) != (again.pts < 0) || (packet.dts < 0) != (again.dts < 0)) std::abort();
  if (packet.pts >= 0 && Torvex::MPEG::stamp_ticks(again.pts) != moved(packet.pts, ticks)) std::abort();
  if (packet.dts >= 0 && Torvex::MPEG::stamp_ticks(again.dts) != moved(packet.dts, ticks)) std::abort();
}

void check_write_back(const std::vector<std::uint8_t>& original, const PESPacket& packet, int payload_length,
                      std::uint64_t used) {
  std::uint8_t header[6 + 3 + 255];
  Torvex::Channel::BlockWriter out(header, sizeof header);
  if (!Torvex::MPEG::PESWriter(out).write(packet, payload_length)) std::abort();
  if (out.offset != used || header[4] != original[4] || header[5] != original[5]) std::abort();
  PESPacket again;
  int length = 0;
  std::uint64_t again_used = 0;
  if (!read(header, static_cast<std::size_t>(out.offset), again, length, again_used) || !same(again, packet, true) ||
      length != payload_length)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < SHIFT_BYTES) return 0;
  std::uint64_t shift = 0;
  for (std::size_t i = 0; i < SHIFT_BYTES; ++i) shift = shift << 8 | data[i];
  const std::int64_t ticks = static_cast<std::int64_t>(shift) - (std::int64_t{1} << 39);
  const std::vector<std::uint8_t> payload(data + SHIFT_BYTES, data + size);

  PESPacket packet;
  packet.stream_number = 0x5A;  // a failed read leaves it so
  packet.stuffing_length = -3;
  const PESPacket before = packet;
  int payload_length = 0;
  std::uint64_t used = 0;
  if (!read(payload.data(), payload.size(), packet, payload_length, used)) {
    if (!same(packet, before, true)) std::abort();
    return 0;
  }
  // The header as read, fresh: time stamps only where this one has them.
  PESPacket fresh;
  read(payload.data(), payload.size(), fresh, payload_length, used);
  if (payload_length < -1) std::abort();
  check_shift(payload, fresh, ticks);
  if (fresh.type != PESPacket::Type::OTHER)
    check_write_back(std::vector<std::uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(used)),
                     fresh, payload_length, used);
  return 0;
}
