#include "media/mpeg/pes_reader.h"

#include "media/mpeg/clock.h"

namespace Torvex::MPEG {

namespace {

constexpr int TIME_STAMP_LENGTH = 5;

// The packet length counts the two flag bytes and the header length byte.
constexpr int FLAGS_LENGTH = 3;

}  // namespace

bool PESReader::read(PESPacket& packet, int& payload_length) {
  try {
    std::uint8_t start[6];
    in.read(start, 4);
    if (start[0] != 0 || start[1] != 0 || start[2] != 1) return false;
    in.read(start + 4, 2);
    const std::uint8_t id = start[3];
    const int packet_length = start[4] << 8 | start[5];

    PESPacket result = packet;
    if ((id & 0xF0) == 0xE0) {
      result.type = PESPacket::Type::VIDEO;
      result.stream_number = id & 0x0F;
    } else if ((id & 0xE0) == 0xC0) {
      result.type = PESPacket::Type::AUDIO;
      result.stream_number = id & 0x1F;
    } else {
      // Without an optional header the whole body counts as data.
      result.type = PESPacket::Type::OTHER;
      result.stream_number = id;
      in.skip(static_cast<size_t>(packet_length));
      result.scrambling = 0;
      result.data_alignment = false;
      packet = result;
      payload_length = 0;
      return true;
    }

    std::uint8_t flags[FLAGS_LENGTH];
    in.read(flags, sizeof flags);
    result.scrambling = flags[0] >> 4 & 3;
    result.data_alignment = flags[0] & 0x04;
    const bool has_pts = flags[1] & 0x80;
    const bool has_dts = flags[1] & 0x40;
    const int header_length = flags[2];
    if (has_dts && !has_pts) return false;

    std::uint8_t header[255];
    in.read(header, static_cast<size_t>(header_length));
    int consumed = 0;
    if (has_pts) consumed += TIME_STAMP_LENGTH;
    if (has_dts) consumed += TIME_STAMP_LENGTH;
    if (consumed > header_length) return false;
    if (has_pts) result.pts = static_cast<double>(decode_time_stamp(header)) / TIME_STAMP_RATE;
    if (has_dts) result.dts = static_cast<double>(decode_time_stamp(header + TIME_STAMP_LENGTH)) / TIME_STAMP_RATE;
    result.stuffing_length = header_length - consumed;

    int length = -1;
    if (packet_length != 0) {
      length = packet_length - FLAGS_LENGTH - header_length;
      if (length < 0) return false;
    }
    packet = result;
    payload_length = length;
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

bool PESReader::read_packet(PESPacket& packet) {
  int payload_length = 0;
  if (!read(packet, payload_length)) return false;
  try {
    if (payload_length >= 0) {
      in.skip(static_cast<size_t>(payload_length));
    } else {
      std::uint8_t discard[4096];
      while (in.basic_read(discard, sizeof discard) != 0) {
      }
    }
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

}  // namespace Torvex::MPEG
