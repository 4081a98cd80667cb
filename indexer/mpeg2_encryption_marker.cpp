/*
 * Finds start codes in the video and clears the encrypt flag of packets that must stay readable;
 * the scan state lasts between calls, so a split start code is still found.
 */
#include "indexer/mpeg2_encryption_marker.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::uint8_t PICTURE_START = 0x00;
constexpr std::uint8_t FIRST_NON_SLICE = 0xB0;
constexpr std::uint32_t PREFIX_LENGTH = 3;

}  // namespace

void MPEG2EncryptionMarker::mark(EncryptionPacket& packet) {
  const std::size_t header = pes_header_length(packet);
  if (header) packet.encrypt = false;
  const std::uint8_t* bytes = packet.data.data();
  for (std::size_t i = header; i < packet.data.size(); ++i) {
    const std::uint8_t b = bytes[i];
    if (state == PREFIX_LENGTH) {
      if (b == PICTURE_START || b >= FIRST_NON_SLICE) {
        packet.encrypt = false;
        // The prefix is the three bytes before i; with i at header + 2, its first byte lies in the
        // previous packet.
        if (i < header + PREFIX_LENGTH && previous) previous->encrypt = false;
      }
      state = 0;
    } else if (b == 0) {
      if (state < 2) ++state;
    } else {
      state = b == 1 && state == 2 ? PREFIX_LENGTH : 0;
    }
  }
  hand_over(packet);
}

}  // namespace Halvern::IndexGen
