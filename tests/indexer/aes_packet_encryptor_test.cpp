/*
 * Checks that the encryptor wraps its content key into a key list its recipients can open, and
 * that it encrypts packet payloads in place. The key list tests build an encryptor from one fixed
 * key and a set of certificates, then fetch the section through ca_data and compare it byte for
 * byte or parse it. Private keys from the test PKI undo the wrapping, and a separately built AES
 * cipher supplies the expected payloads.
 */
#include "indexer/aes_packet_encryptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_list.h"
#include "support/command.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace Halvern::IndexGen {
namespace {

using TestSupport::TestPKI;
using Torvex::Crypto::AESKey;
using Torvex::Crypto::Certificate;

const char* const key_text = "00112233445566778899aabbccddeeff";

AESKey test_key() {
  AESKey key;
  key.set_hex(key_text);
  return key;
}

// Starts from an empty vector, so an encryptor without a key list yields "".
std::string ca_data(AESPacketEncryptor& encryptor) {
  std::vector<std::uint8_t> data;
  encryptor.get_ca_data(data);
  return std::string(data.begin(), data.end());
}

// The certificates, read from the test PKI's files.
class Certificates {
public:
  // An invalid certificate fails the test but is still listed, since gtest's fatal assertions
  // cannot be used in a constructor.
  explicit Certificates(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      owned.push_back(std::make_unique<Certificate>());
      owned.back()->read(TestSupport::read_file(path));
      EXPECT_TRUE(owned.back()->is_valid()) << path;
      list.push_back(owned.back().get());
    }
  }
  // Each certificate has its own heap allocation, so the pointers in `list` stay valid while this
  // vector grows.
  std::vector<std::unique_ptr<Certificate>> owned;
  std::vector<const Certificate*> list;
};

TEST(AESPacketEncryptor, KeyListWithoutRecipients) {
  AESPacketEncryptor encryptor(test_key(), {});
  EXPECT_EQ(encryptor.recipients(), 0u);
  EXPECT_TRUE(encryptor.has_key_list());
  // After the zero pointer byte, the section length 0x026 = 38 counts 5 more header bytes, 29 of
  // tree and 4 of CRC. The tree's own size, 0x1D = 29, is its 8-byte header plus boxes of 10 and
  // 11 bytes.
  EXPECT_EQ(TestSupport::to_hex(ca_data(encryptor)),
            "00 4B B0 26 FF FF C0 00 00 "
            "00 00 00 1D 48 56 4B 4C 00 00 00 0A 56 45 52 53 00 01 00 00 00 0B 45 4E 43 54 00 07 00 "
            "A9 96 5E 10");
}

// Each recipient unwraps the content key with its private key.
TEST(AESPacketEncryptor, KeyWrappedForEachRecipient) {
  const TestPKI& pki = TestPKI::get();
  Certificates certificates({pki.path("server.pem"), pki.path("client.pem")});
  AESPacketEncryptor encryptor(test_key(), certificates.list);
  EXPECT_EQ(encryptor.recipients(), 2u);
  const std::string section = ca_data(encryptor);
  // 29 bytes of tree, 292 + the common name per 2048-bit recipient.
  EXPECT_EQ(section.size(), 1 + 8 + 29 + (292 + 9) + (292 + 5) + 4u);
  const Testing::KeyList list = Testing::key_list_of(section);
  EXPECT_EQ(TestSupport::to_hex(list.version), "00 01");
  EXPECT_EQ(TestSupport::to_hex(list.encryption), "00 07 00");
  ASSERT_EQ(list.recipients.size(), 2u);
  EXPECT_EQ(list.recipients[0].cn, "localhost");
  EXPECT_EQ(list.recipients[1].cn, "alice");
  // Same order as the certificates above, because recipient i is unwrapped with key i.
  const char* keys[] = {"server.key", "client.key"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Testing::Recipient& r = list.recipients[i];
    EXPECT_EQ(TestSupport::to_hex(r.keye), "01 0B 00");
    // A 2048-bit RSA result takes 256 bytes; the field holds one byte more.
    EXPECT_EQ(r.ekey.size(), 257u);
    EXPECT_EQ(TestSupport::to_hex(Testing::unwrap_key(r.ekey, pki.path(keys[i]))),
              TestSupport::to_hex(TestSupport::from_hex(key_text)));
  }
}

// A certificate that cannot wrap the key is left out, and said so; a list
// that one section cannot hold is no list at all.
TEST(AESPacketEncryptor, RecipientsThatCannotBeListed) {
  const TestPKI& pki = TestPKI::get();
  TestSupport::TempDir dir;
  std::string out;
  // An elliptic-curve certificate is valid but has no RSA key to wrap with. Its common name is
  // what the warning below must quote.
  ASSERT_EQ(TestSupport::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                     "-keyout '" +
                                         dir / "ec.key" + "' -out '" + dir / "ec.pem" + "' -days 2 -subj /CN=curve",
                                     out),
            0)
      << out;
  TestSupport::LogCapture log;
  {
    Certificates certificates({dir / "ec.pem", pki.path("server.pem")});
    AESPacketEncryptor encryptor(test_key(), certificates.list);
    EXPECT_EQ(encryptor.recipients(), 1u);
    EXPECT_EQ(Testing::key_list_of(ca_data(encryptor)).recipients.size(), 1u);
    EXPECT_TRUE(log.contains("Certificate \"curve\" has no RSA public key: left out of the key list", 1));
  }
  {
    Certificates certificates(
        {pki.path("ca.pem"), pki.path("server.pem"), pki.path("client.pem"), pki.path("nocn.pem")});
    AESPacketEncryptor encryptor(test_key(), certificates.list);
    // All four are still counted although no list exists, so a non-zero count does not imply a key
    // list. At 292 bytes each before names, they need 1168 bytes, already over the limit.
    EXPECT_EQ(encryptor.recipients(), 4u);
    EXPECT_FALSE(encryptor.has_key_list());
    EXPECT_EQ(ca_data(encryptor), "");
    EXPECT_TRUE(log.contains("The key list for 4 recipients takes 1218 bytes; one section holds at most 1017", 1));
  }
}

// Whole 16-byte blocks from the payload's start are encrypted; the tail
// stays clear, and the packet is marked scrambled either way.
TEST(AESPacketEncryptor, EncryptsWholeBlocksOfThePayload) {
  AESPacketEncryptor encryptor(test_key(), {});
  // 184 bytes make 11 blocks and an 8-byte tail, 10 bytes make no block, and 0 is an empty
  // payload.
  for (const std::size_t size : {std::size_t{184}, std::size_t{10}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    EncryptionPacket packet;
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i);
    packet.data.assign(payload.data(), size);
    ASSERT_TRUE(encryptor.encrypt(packet));
    EXPECT_EQ(packet.scrambling, 2);
    const std::string result(packet.data.begin(), packet.data.end());
    std::string expected = payload;
    Torvex::Crypto::AES cipher(test_key());
    ASSERT_TRUE(cipher.encrypt(reinterpret_cast<std::uint8_t*>(expected.data()), size, true));
    EXPECT_EQ(result, expected);
    // The tail starts at 176 for 184 bytes and at 0 for 10, where the whole payload must be
    // unchanged.
    EXPECT_EQ(result.substr(size / 16 * 16), payload.substr(size / 16 * 16));
    if (size >= 16) {
      // Without this, an AES class that left its input untouched would pass, as `expected` comes
      // from the same class.
      EXPECT_NE(result.substr(0, 16), payload.substr(0, 16));
    }
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
