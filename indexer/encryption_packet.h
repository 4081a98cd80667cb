#pragma once

#include "indexer/packet.h"

namespace Halvern::IndexGen {

// A packet waiting in the stream encryptor until it is known whether its
// payload is encrypted.
struct EncryptionPacket : Packet {
  EncryptionPacket() = default;
  explicit EncryptionPacket(const Packet& packet) : Packet(packet) {}

  bool encrypt = true;
  bool decided = false;
  bool replaced = false;  // a rewritten table took its place: neither written nor passed on
};

}  // namespace Halvern::IndexGen
