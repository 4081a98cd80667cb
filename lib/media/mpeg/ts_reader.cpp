#include "media/mpeg/ts_reader.h"

#include "media/mpeg/clock.h"

namespace Torvex::MPEG {

namespace {

constexpr int MAX_ADAPTATION_LENGTH = TSPacket::PAYLOAD_SIZE - 1;
constexpr int PCR_FIELD_LENGTH = 7;  // flags byte, 33-bit base, 6 reserved bits, 9-bit extension

double read_pcr(const std::uint8_t* field) {
  const std::uint64_t base = std::uint64_t(field[0]) << 25 | std::uint64_t(field[1]) << 17 |
                             std::uint64_t(field[2]) << 9 | std::uint64_t(field[3]) << 1 | field[4] >> 7;
  const std::uint64_t extension = (field[4] & 1u) << 8 | field[5];
  return static_cast<double>(base * 300 + extension) / PCR_RATE;
}

}  // namespace

bool TSReader::read(TSPacket& packet, int& payload_length) {
  // Just the bytes parse looks at, so the channel consumes what it did
  // before parse existed.
  std::uint8_t bytes[TSPacket::SIZE];
  std::size_t have = 0;
  try {
    bytes[have++] = in.read_byte();
    if (bytes[0] == TSPacket::SYNC_BYTE) {
      in.read(bytes + 1, 3);
      have = 4;
      if (bytes[3] & 0x20) {
        const int field_length = bytes[have++] = in.read_byte();
        if (field_length <= MAX_ADAPTATION_LENGTH && ((bytes[3] & 0x10) || field_length == MAX_ADAPTATION_LENGTH)) {
          in.read(bytes + have, static_cast<size_t>(field_length));
          have += static_cast<size_t>(field_length);
        }
      }
    }
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
  std::size_t length = 0;
  return parse(bytes, have, packet, payload_length, length);
}

bool TSReader::parse(const std::uint8_t* bytes, std::size_t size, TSPacket& packet, int& payload_length,
                     std::size_t& length) {
  length = size < 1 ? size : 1;
  if (size < 1 || bytes[0] != TSPacket::SYNC_BYTE) return false;
  length = size < 4 ? size : 4;
  if (size < 4) return false;
  const bool has_adaptation = bytes[3] & 0x20;
  const bool has_payload = bytes[3] & 0x10;
  // 00 is reserved: such packets are to be discarded.
  if (!has_adaptation && !has_payload) return false;

  TSPacket result;
  result.payload_unit_start = bytes[1] & 0x40;
  result.pid = static_cast<std::uint16_t>((bytes[1] & 0x1F) << 8 | bytes[2]);
  result.scrambling = bytes[3] >> 6;
  result.continuity_counter = bytes[3] & 0x0F;
  int payload = TSPacket::PAYLOAD_SIZE;
  if (has_adaptation) {
    if (size < 5) return false;
    length = 5;
    const int field_length = bytes[4];
    // A longer field would put the payload outside the packet, and one
    // that leaves room for payload the header does not announce would turn
    // stuffing into payload when the header is written back.
    if (field_length > MAX_ADAPTATION_LENGTH) return false;
    if (!has_payload && field_length != MAX_ADAPTATION_LENGTH) return false;
    if (field_length > 0) {
      const auto end = static_cast<std::size_t>(5 + field_length);
      length = size < end ? size : end;
      if (size < end) return false;
      const std::uint8_t* field = bytes + 5;
      result.discontinuity = field[0] & 0x80;
      result.random_access = field[0] & 0x40;
      if (field[0] & 0x10) {
        if (field_length < PCR_FIELD_LENGTH) return false;
        result.pcr = read_pcr(field + 1);
      }
    }
    payload = MAX_ADAPTATION_LENGTH - field_length;
  }
  packet = result;
  payload_length = payload;
  return true;
}

bool TSReader::read_packet(TSPacket& packet) {
  int payload_length = 0;
  if (!read(packet, payload_length)) return false;
  try {
    in.align(TSPacket::SIZE);
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

}  // namespace Torvex::MPEG
