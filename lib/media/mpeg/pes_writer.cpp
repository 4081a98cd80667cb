/*
 * Turns a PES record into header bytes, and shifts the stamps of a header already in memory.
 * PESWriter::write settles each length and stamp before it lays out a byte, so a refused record
 * leaves the channel untouched. The finished header goes out in one call, and write_packet sends
 * the payload after it. shift_time_stamps uses no channel and finds the stamps at the same offsets
 * where write puts them.
 */
#include "media/mpeg/pes_writer.h"

#include <cstring>

#include "media/mpeg/clock.h"

namespace Torvex::MPEG {

namespace {

constexpr int TIME_STAMP_LENGTH = 5;
constexpr int FLAGS_LENGTH = 3;
constexpr int MAX_HEADER_LENGTH = 255;
constexpr long long MAX_PACKET_LENGTH = 65535;

// The 4-bit prefix of each time stamp says which stamps the header holds.
constexpr unsigned PTS_ONLY_PREFIX = 0x2;
constexpr unsigned PTS_BEFORE_DTS_PREFIX = 0x3;
constexpr unsigned DTS_PREFIX = 0x1;

std::uint8_t byte(unsigned value) { return static_cast<std::uint8_t>(value); }

// Reverses the split PESReader makes: number 2 gives 0xE2 for video and 0xC2 for audio, while for
// other types the number is the whole id.
unsigned stream_id(const PESPacket& packet) {
  switch (packet.type) {
    case PESPacket::Type::VIDEO: return 0xE0u | (packet.stream_number & 0x0Fu);
    case PESPacket::Type::AUDIO: return 0xC0u | (packet.stream_number & 0x1Fu);
    default: return packet.stream_number;
  }
}

}  // namespace

bool PESWriter::write(const PESPacket& packet, int payload_length) {
  // Other streams have no optional header: their records' times and
  // stuffing are not written.
  const bool other = packet.type != PESPacket::Type::VIDEO && packet.type != PESPacket::Type::AUDIO;
  const bool has_pts = !other && packet.pts >= 0;
  const bool has_dts = !other && packet.dts >= 0;
  if (has_dts && !has_pts) return false;
  std::uint64_t pts = 0;
  std::uint64_t dts = 0;
  if (has_pts && !seconds_to_ticks(packet.pts, TIME_STAMP_RATE, TIME_STAMP_MODULUS, pts)) return false;
  if (has_dts && !seconds_to_ticks(packet.dts, TIME_STAMP_RATE, TIME_STAMP_MODULUS, dts)) return false;
  const int stamps = (has_pts ? TIME_STAMP_LENGTH : 0) + (has_dts ? TIME_STAMP_LENGTH : 0);
  const int stuffing = other ? 0 : packet.stuffing_length;
  // The header length must fit one byte: with both stamps taking 10 bytes, at most 245 are left
  // for stuffing.
  if (stuffing < 0 || stuffing > MAX_HEADER_LENGTH - stamps) return false;
  const int header_length = stamps + stuffing;

  long long length = payload_length;
  if (!other) length += FLAGS_LENGTH + header_length;
  // Zero marks an unbounded packet. With a PTS alone and no stuffing, a payload of 1000 gives 1000
  // + 3 + 5 = 1008, but 65530 gives 65538, too much for 16 bits, so 0 is written.
  if (payload_length < 0 || length > MAX_PACKET_LENGTH) length = 0;

  // Built whole and written in one go, so a channel that is too short takes
  // none of it.
  std::uint8_t header[6 + FLAGS_LENGTH + MAX_HEADER_LENGTH];
  header[0] = 0;
  header[1] = 0;
  header[2] = 1;
  header[3] = byte(stream_id(packet));
  header[4] = byte(static_cast<unsigned>(length >> 8));
  header[5] = byte(static_cast<unsigned>(length));
  size_t size = 6;
  if (!other) {
    header[size++] =
        byte(0x80u | (static_cast<unsigned>(packet.scrambling) & 3) << 4 | (packet.data_alignment ? 0x04 : 0));
    header[size++] = byte((has_pts ? 0x80 : 0) | (has_dts ? 0x40 : 0));
    header[size++] = byte(static_cast<unsigned>(header_length));
    if (has_pts) {
      encode_time_stamp(pts, has_dts ? PTS_BEFORE_DTS_PREFIX : PTS_ONLY_PREFIX, header + size);
      size += TIME_STAMP_LENGTH;
    }
    if (has_dts) {
      encode_time_stamp(dts, DTS_PREFIX, header + size);
      size += TIME_STAMP_LENGTH;
    }
    std::memset(header + size, 0xFF, static_cast<size_t>(stuffing));
    size += static_cast<size_t>(stuffing);
  }
  try {
    out.basic_write(header, size);
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

void shift_time_stamps(std::uint8_t* header, const PESPacket& packet, std::int64_t ticks) {
  constexpr std::size_t PTS_AT = 6 + FLAGS_LENGTH;
  const auto modulus = static_cast<std::int64_t>(TIME_STAMP_MODULUS);
  // In C++ the remainder takes the sign of ticks, so the modulus is added to bring it into range:
  // -90000 becomes 2^33 - 90000.
  const std::int64_t shift = (ticks % modulus + modulus) % modulus;
  const auto shift_one = [shift](std::uint8_t* stamp) {
    // Adding the modulus first keeps the unsigned subtraction from going below zero: a stamp of 0
    // moved 90000 earlier becomes 2^33 - 90000.
    const std::uint64_t moved = (decode_time_stamp(stamp) + TIME_STAMP_MODULUS - static_cast<std::uint64_t>(shift)) %
                                TIME_STAMP_MODULUS;
    encode_time_stamp(moved, static_cast<unsigned>(stamp[0] >> 4), stamp);
  };
  // Without a PTS there is no DTS either, since PESReader refuses that pair.
  if (packet.pts < 0) return;
  shift_one(header + PTS_AT);
  if (packet.dts >= 0) shift_one(header + PTS_AT + TIME_STAMP_LENGTH);
}

bool PESWriter::write_packet(const PESPacket& packet, const std::string& payload) {
  // Longer payloads are unbounded to the length field either way.
  const int length = payload.size() > static_cast<size_t>(MAX_PACKET_LENGTH) ? -1 : static_cast<int>(payload.size());
  if (!write(packet, length)) return false;
  try {
    // The header has already been handed to the channel, so a failure here does not take it back.
    out.write(payload);
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

}  // namespace Torvex::MPEG
