/*
 * Scans payloads for NAL start codes, carrying the scan across packet borders, and sets each
 * packet's encrypt flag from what earlier packets left pending and what it holds itself, before
 * handing it over.
 */
#include "indexer/h264_encryption_marker.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::uint8_t NAL_TYPE_MASK = 0x1F;
constexpr std::uint8_t LAST_SLICE_TYPE = 5;   // 1 to 5: coded slices
constexpr std::uint8_t LAST_HEADER_TYPE = 9;  // 6 to 9: SEI, SPS, PPS, access unit delimiter

}  // namespace

void H264EncryptionMarker::mark(EncryptionPacket& packet) {
  const std::size_t header = pes_header_length(packet);
  if (clear_next) {
    packet.encrypt = false;
    clear_next = false;
  } else {
    packet.encrypt = encrypt_following;
  }
  if (header) packet.encrypt = false;
  const std::uint8_t* bytes = packet.data.data();
  for (std::size_t i = header; i < packet.data.size(); ++i) {
    const std::uint8_t b = bytes[i];
    // Three plain zeros also count as 3, hence the check for 01. If one packet ends in 00 00 and
    // the next opens with 01 65, i is 1 and zeros 3, so the previous packet is cleared too.
    if (last_byte == 1 && zeros >= 3) {
      packet.encrypt = false;
      if (i < header + zeros && previous) previous->encrypt = false;
      const std::uint8_t type = b & NAL_TYPE_MASK;
      if (type >= 1 && type <= LAST_SLICE_TYPE) {
        encrypt_following = true;
        clear_next = true;
      } else {
        encrypt_following = type > LAST_HEADER_TYPE || type == 0;
      }
      zeros = 0;
    } else if (b == 0) {
      if (zeros < 3) ++zeros;
    } else if (b == 1 && (zeros == 2 || zeros == 3)) {
      ++zeros;
    } else {
      zeros = 0;
    }
    last_byte = b;
  }
  hand_over(packet);
}

}  // namespace Halvern::IndexGen
