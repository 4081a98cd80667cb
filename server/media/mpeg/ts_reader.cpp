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
  try {
    if (in.read_byte() != TSPacket::SYNC_BYTE) return false;
    std::uint8_t header[3];
    in.read(header, sizeof header);
    const bool has_adaptation = header[2] & 0x20;
    const bool has_payload = header[2] & 0x10;
    // 00 is reserved: such packets are to be discarded.
    if (!has_adaptation && !has_payload) return false;

    TSPacket result;
    result.payload_unit_start = header[0] & 0x40;
    result.pid = static_cast<std::uint16_t>((header[0] & 0x1F) << 8 | header[1]);
    result.scrambling = header[2] >> 6;
    result.continuity_counter = header[2] & 0x0F;
    int length = TSPacket::PAYLOAD_SIZE;
    if (has_adaptation) {
      const int field_length = in.read_byte();
      // A longer field would put the payload outside the packet, and one
      // that leaves room for payload the header does not announce would turn
      // stuffing into payload when the header is written back.
      if (field_length > MAX_ADAPTATION_LENGTH) return false;
      if (!has_payload && field_length != MAX_ADAPTATION_LENGTH) return false;
      if (field_length > 0) {
        std::uint8_t field[MAX_ADAPTATION_LENGTH];
        in.read(field, static_cast<size_t>(field_length));
        result.discontinuity = field[0] & 0x80;
        result.random_access = field[0] & 0x40;
        if (field[0] & 0x10) {
          if (field_length < PCR_FIELD_LENGTH) return false;
          result.pcr = read_pcr(field + 1);
        }
      }
      length = MAX_ADAPTATION_LENGTH - field_length;
    }
    packet = result;
    payload_length = length;
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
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
