/*
 * Sets both flags on the packet without reading its payload.
 */
#include "indexer/audio_encryption_marker.h"

namespace Halvern::IndexGen {

void AudioEncryptionMarker::mark(EncryptionPacket& packet) {
  packet.encrypt = true;
  packet.decided = true;
}

}  // namespace Halvern::IndexGen
