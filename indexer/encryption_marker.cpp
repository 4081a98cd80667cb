/*
 * Keeps track of the one packet a marker holds undecided, and measures the PES header that opens a
 * payload.
 */
#include "indexer/encryption_marker.h"

#include "foundation/channel/block_reader.h"
#include "media/mpeg/pes_reader.h"

namespace Halvern::IndexGen {

void EncryptionMarker::let_go() {
  if (previous) previous->decided = true;
  previous = nullptr;
}

std::size_t EncryptionMarker::pes_header_length(const EncryptionPacket& packet) {
  if (!packet.payload_unit_start) return 0;
  Torvex::Channel::BlockReader in(packet.data.data(), packet.data.size());
  Torvex::MPEG::PESPacket header;
  int length = 0;
  // A header that cannot be read counts as 0 bytes too.
  if (!Torvex::MPEG::PESReader(in).read(header, length)) return 0;
  return static_cast<std::size_t>(in.offset);
}

void EncryptionMarker::hand_over(EncryptionPacket& packet) {
  let_go();
  // Only the address is kept, so the packet must not move or go before it is decided.
  previous = &packet;
}

}  // namespace Halvern::IndexGen
