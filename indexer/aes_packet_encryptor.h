#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "indexer/packet_encryptor.h"
#include "media/mpeg/section_writer.h"
#include "net/crypto/aes.h"
#include "net/crypto/aes_key.h"
#include "net/crypto/certificate.h"

namespace Halvern::IndexGen {

// Encrypts payloads with AES-128 in ECB mode, over their whole 16-byte
// blocks (a tail of fewer than 16 bytes stays clear), which is what the
// readers of the encrypted stream expect; ECB leaves equal 16-byte blocks
// equal. The key list that goes with it is one private section (table id
// 0x4B) holding a box tree:
//   "HVKL"  "VERS" 00 01
//           "ENCT" 00 07 00
//           "KEYR" per recipient: "PKCN" the certificate's common name,
//                  "KEYE" 01 log2(modulus bits) 00,
//                  "EKEY" 00 and the content key encrypted with the
//                  certificate's RSA public key (PKCS #1 v1.5).
// A certificate without an RSA key, or whose encryption fails, is left
// out (logged). A tree too long for one section gives no key list at all
// (logged): the caller must check has_key_list() and recipients().
// Thread contract: the indexer's one thread.
class AESPacketEncryptor : public PacketEncryptor {
public:
  static constexpr std::uint8_t TABLE_ID = 0x4B;
  // What a section holds after its 8 header bytes.
  static constexpr std::size_t MAX_KEY_LIST =
      Torvex::MPEG::SectionWriter::MAX_BUFFER - Torvex::MPEG::SectionWriter::HEADER_LENGTH;

  // The certificates are only read here.
  AESPacketEncryptor(const Torvex::Crypto::AESKey& key,
                     const std::vector<const Torvex::Crypto::Certificate*>& certificates);

  bool encrypt(EncryptionPacket& packet) override;
  void get_ca_data(std::vector<std::uint8_t>& data) override;

  // The certificates the key list names.
  std::size_t recipients() const { return recipient_count; }
  bool has_key_list() const { return !ca_data.empty(); }

private:
  const Torvex::Crypto::AESKey key;
  Torvex::Crypto::AES cipher;
  std::vector<std::uint8_t> ca_data;  // pointer field, section, CRC
  std::size_t recipient_count = 0;
};

}  // namespace Halvern::IndexGen
