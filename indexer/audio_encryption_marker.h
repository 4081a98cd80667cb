#pragma once

#include "indexer/encryption_marker.h"

namespace Halvern::IndexGen {

// Audio: every packet is encrypted, PES headers included, and decided at
// once.
class AudioEncryptionMarker : public EncryptionMarker {
public:
  void mark(EncryptionPacket& packet) override;
};

}  // namespace Halvern::IndexGen
