#pragma once

#include <cstddef>

#include "indexer/encryption_packet.h"

namespace Halvern::IndexGen {

// Decides, for the packets of one elementary stream in order, which
// payloads the stream encryptor encrypts: `mark` sets the packet's
// `encrypt` flag and decides the packet before it. Video markers keep the
// last packet undecided, since a start code that begins in it may only be
// seen in the next one; `let_go` decides it as it stands.
// Thread contract: the indexer's one thread.
class EncryptionMarker {
public:
  virtual ~EncryptionMarker() = default;

  virtual void mark(EncryptionPacket& packet) = 0;
  // Decides the packet held back, if any; the marker then holds none.
  void let_go();

protected:
  // The bytes of the PES header that starts the payload; 0 when none does.
  static std::size_t pes_header_length(const EncryptionPacket& packet);
  // Decides the packet held back and holds this one instead.
  void hand_over(EncryptionPacket& packet);

  EncryptionPacket* previous = nullptr;  // queued in the encryptor, undecided
};

}  // namespace Halvern::IndexGen
