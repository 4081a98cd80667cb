/*
 * Scans unscrambled video packets for start codes and marks where access points start and end. The
 * scanner and the picture count last between calls, so codes and access points may span packets; a
 * packet with data is held until the next one arrives.
 */
#include "indexer/mpeg2_parser.h"

#include "indexer/zero_pair_scan.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::uint8_t PICTURE_START = 0x00;
constexpr std::uint8_t SEQUENCE_HEADER = 0xB3;

void put(const Parser::Position& at, MarkType type) {
  if (at.packet) Parser::mark(*at.packet, at.offset, type);
}

}  // namespace

void MPEG2Parser::parse(IndexPacket& packet) {
  const std::uint8_t* data = packet.packet.data.data();
  const std::size_t size = packet.packet.data.size();
  if (packet.packet.scrambling != 0) {
    zero_count = 0;
  } else {
    for (std::size_t i = stream_start(packet); i < size; ++i) {
      if (zero_count == 0) {
        i = next_zero_pair(data, size, i);
        if (i == size) break;
      }
      const std::uint8_t c = data[i];
      if (zero_count == 3) {
        // c is the start code's value; the prefix began three bytes back.
        zero_count = 0;
        if (c == PICTURE_START) {
          if (in_sequence && ++picture_count != 1) {
            in_sequence = false;
            // Four bytes back from the code is the last byte before its prefix: code at 10, prefix
            // at 7 to 9, end at 6.
            put(locate(packet, i, 4), MarkType::END);
          }
        } else if (c == SEQUENCE_HEADER) {
          if (in_sequence) put(locate(packet, i, 4), MarkType::END);
          const Position start = locate(packet, i, 3);
          if (start.packet) {
            mark(*start.packet, start.offset, MarkType::START);
            start.packet->stream_header = true;
          }
          in_sequence = true;
          picture_count = 0;
        }
      } else if (c == 0x00) {
        if (zero_count < 2) ++zero_count;
      } else if (c == 0x01 && zero_count == 2) {
        zero_count = 3;
      } else {
        zero_count = 0;
      }
    }
  }
  if (size == 0) return;
  // The last packet was held because a start code at the front of this one could still place a
  // mark in it.
  if (previous) previous->state = PacketState::NEW;
  previous = &packet;
  packet.state = PacketState::HELD;
}

}  // namespace Halvern::IndexGen
