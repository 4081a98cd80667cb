#pragma once

#include <cstdint>

#include "indexer/encryption_marker.h"

namespace Halvern::IndexGen {

// MPEG-2 video: a packet stays clear when it carries a PES header or the
// code byte of a start code that is not a slice (picture, sequence,
// extension, group ...), so that access points stay visible; the packet
// before it stays clear too when the start code's prefix began there.
// Packets of slice data alone are encrypted.
class MPEG2EncryptionMarker : public EncryptionMarker {
public:
  void mark(EncryptionPacket& packet) override;

private:
  std::uint32_t state = 0;  // 0 to 2: zero bytes seen; 3: 00 00 01 seen
};

}  // namespace Halvern::IndexGen
