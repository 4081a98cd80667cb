#pragma once

#include <cstdint>

#include "indexer/encryption_marker.h"

namespace Halvern::IndexGen {

// H.264 video: a packet that holds a NAL unit header or a PES header stays
// clear (and so does the packet before it when the start code began
// there); after a coded slice's header the next packet stays clear as
// well and the rest of the slice is encrypted; after SEI, parameter sets
// and delimiters packets stay clear until a NAL unit of another type
// begins.
class H264EncryptionMarker : public EncryptionMarker {
public:
  void mark(EncryptionPacket& packet) override;

private:
  std::uint32_t zeros = 0;  // of the start code being read: 3 after 00 00 01, 4 after 00 00 00 01
  std::uint8_t last_byte = 0;
  bool encrypt_following = false;
  bool clear_next = false;
};

}  // namespace Halvern::IndexGen
