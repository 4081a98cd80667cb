#pragma once

#include <cstdint>
#include <vector>

#include "indexer/encryption_packet.h"

namespace Halvern::IndexGen {

// Encrypts packet payloads for the stream encryptor and gives it the
// conditional-access data (the key list) that it repeats on its CA PID.
// Thread contract: the indexer's one thread.
class PacketEncryptor {
public:
  virtual ~PacketEncryptor() = default;

  // Encrypts the payload in place and marks the packet scrambled; false
  // when the cipher failed.
  virtual bool encrypt(EncryptionPacket& packet) = 0;
  // The key-list section, from its pointer field to its CRC.
  virtual void get_ca_data(std::vector<std::uint8_t>& data) = 0;
};

}  // namespace Halvern::IndexGen
