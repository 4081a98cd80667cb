#include "media/mpeg/pes_reader.h"

#include "media/mpeg/clock.h"

namespace Torvex::MPEG {

namespace {

constexpr int TIME_STAMP_LENGTH = 5;

// The packet length counts the two flag bytes and the header length byte.
constexpr int FLAGS_LENGTH = 3;

// The '10' that leads the optional header.
constexpr std::uint8_t MARKER_MASK = 0xC0;
constexpr std::uint8_t MARKER = 0x80;

// Whether the body that follows begins with the optional header. A private
// stream (AC-3, subtitles, teletext) has one as audio and video do; its
// marker bits tell it from a body that merely could.
bool optional_header_follows(Torvex::Channel::Reader& in, std::uint8_t id) {
  if (!has_optional_header(id) || !in.rewindable()) return false;
  std::uint8_t first = 0;
  if (!in.try_read(&first, 1)) return false;
  in.rewind(1);
  return (first & MARKER_MASK) == MARKER;
}

}  // namespace

bool has_optional_header(std::uint8_t stream_id) {
  switch (stream_id) {
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
      return false;
    default:
      // Below 0xBD: the program stream map, or no stream id at all.
      return stream_id >= 0xBD;
  }
}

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
      result.type = PESPacket::Type::OTHER;
      result.stream_number = id;
      if (!optional_header_follows(in, id)) {
        // Without an optional header the whole body counts as data.
        in.skip(static_cast<size_t>(packet_length));
        result.scrambling = 0;
        result.data_alignment = false;
        packet = result;
        payload_length = 0;
        return true;
      }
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
