/*
 * Wraps one content key for a list of certificates and encrypts packet payloads with that same
 * key. The constructor does all the key list work: it builds the box tree, measures it, serialises
 * it into a private section and keeps the bytes in ca_data, which get_ca_data then hands out as a
 * copy. Each early return there leaves ca_data empty, while encrypt depends only on the cipher.
 */
#include "indexer/aes_packet_encryptor.h"

#include <openssl/crypto.h>

#include "foundation/channel/block_writer.h"
#include "foundation/log/stream.h"
#include "indexer/box.h"
#include "media/mpeg/private_section.h"
#include "net/crypto/rsa_key.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t BLOCK = 16;
constexpr int SCRAMBLED = 2;

Box data_box(const char* type, std::vector<std::uint8_t> data) { return Box{type, {}, std::move(data)}; }

// Rounds down to a whole power: 2048 gives 11, and so does 3072; 1 or less gives 0.
std::uint8_t log2_of(int bits) {
  std::uint8_t log = 0;
  while (bits > 1) {
    bits >>= 1;
    ++log;
  }
  return log;
}

// The recipient's box, or none (logged) when its certificate cannot wrap
// the key.
bool recipient_box(const Torvex::Crypto::Certificate& certificate, const Torvex::Crypto::AESKey& key, Box& box) {
  const std::string cn = certificate.get_cn();
  Torvex::Crypto::RSAKey public_key(false);
  if (!certificate.get_public_key(public_key)) {
    Torvex::Log::Error() << "Certificate \"" << cn << "\" has no RSA public key: left out of the key list" << std::endl;
    return false;
  }
  // Byte 0 stays zero as the prefix of EKEY; the RSA output goes in from byte 1, so a 256-byte
  // modulus makes 257 bytes.
  std::vector<std::uint8_t> wrapped(1 + static_cast<std::size_t>(public_key.cipher_size()), 0);
  std::uint8_t raw[Torvex::Crypto::AESKey::MAX_BITS / 8];
  key.get_bytes(raw);
  const bool encrypted = public_key.encrypt(raw, static_cast<int>(key.size()), wrapped.data() + 1);
  // The plain copy of the key is wiped before the result is looked at, so the failure path clears
  // it too.
  OPENSSL_cleanse(raw, sizeof raw);
  if (!encrypted) {
    Torvex::Log::Error() << "Could not encrypt the key for certificate \"" << cn << "\": left out of the key list"
                         << std::endl;
    return false;
  }
  box = Box{"KEYR",
            {data_box("PKCN", std::vector<std::uint8_t>(cn.begin(), cn.end())),
             data_box("KEYE", {1, log2_of(public_key.cipher_size() * 8), 0}), data_box("EKEY", std::move(wrapped))},
            {}};
  return true;
}

}  // namespace

AESPacketEncryptor::AESPacketEncryptor(const Torvex::Crypto::AESKey& key_,
                                       const std::vector<const Torvex::Crypto::Certificate*>& certificates)
    : key(key_), cipher(key_) {
  Box root{"HVKL", {data_box("VERS", {0x00, 0x01}), data_box("ENCT", {0x00, 0x07, 0x00})}, {}};
  for (const Torvex::Crypto::Certificate* certificate : certificates) {
    Box recipient;
    if (!recipient_box(*certificate, key, recipient)) continue;
    root.children.push_back(std::move(recipient));
    ++recipient_count;
  }
  const std::uint64_t size = Box::size(root);
  if (size > MAX_KEY_LIST) {
    Torvex::Log::Error() << "The key list for " << recipient_count << " recipients takes " << size
                         << " bytes; one section holds at most " << MAX_KEY_LIST << std::endl;
    return;
  }
  Torvex::MPEG::PrivateSection section;
  section.table_id = TABLE_ID;
  section.data.resize(static_cast<std::size_t>(size));
  Torvex::Channel::BlockWriter tree(section.data.data(), section.data.size());
  // Only types mapped to CONTAINER have their children written; the leaves inside are absent from
  // the map and write their data.
  BoxContext context{tree, {{"HVKL", BoxKind::CONTAINER}, {"KEYR", BoxKind::CONTAINER}}};
  if (!Box::write_tree(context, root)) return;
  // Pointer field, the section and its CRC.
  std::vector<std::uint8_t> bytes(1 + Torvex::MPEG::SectionWriter::MAX_BUFFER + 4);
  Torvex::Channel::BlockWriter out(bytes.data(), bytes.size());
  if (!Torvex::MPEG::SectionWriter(out).write_private(section)) return;
  bytes.resize(static_cast<std::size_t>(out.offset));
  ca_data = std::move(bytes);
}

bool AESPacketEncryptor::encrypt(EncryptionPacket& packet) {
  packet.scrambling = SCRAMBLED;
  // The division rounds down to whole blocks: 184 bytes give 11 blocks, so 176 are encrypted and
  // the last 8 stay as they were.
  return cipher.encrypt(packet.data.data(), packet.data.size() / BLOCK * BLOCK, true);
}

void AESPacketEncryptor::get_ca_data(std::vector<std::uint8_t>& data) { data = ca_data; }

}  // namespace Halvern::IndexGen
