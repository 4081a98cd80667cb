#include "net/crypto/rsa_key.h"

#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using TestSupport::TestPKI;
using Torvex::Crypto::RSAKey;

using Bytes = std::vector<unsigned char>;

class RSAKeyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    priv = new RSAKey(true);
    priv->create(1024, 65537);
    pub = new RSAKey(false);
    pub->read(priv->str(true));
  }
  static void TearDownTestSuite() {
    delete priv;
    delete pub;
  }

  // Encrypts with one key and decrypts with the other.
  static Bytes round_trip(const RSAKey& from, const RSAKey& to, const Bytes& plain) {
    Bytes block(static_cast<std::size_t>(from.cipher_size()));
    EXPECT_TRUE(from.encrypt(plain.data(), static_cast<int>(plain.size()), block.data()));
    Bytes back(static_cast<std::size_t>(to.max_plaintext()));
    const int n = to.decrypt(block.data(), back.data());
    back.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return back;
  }

  static RSAKey* priv;
  static RSAKey* pub;
};

RSAKey* RSAKeyTest::priv = nullptr;
RSAKey* RSAKeyTest::pub = nullptr;

TEST_F(RSAKeyTest, SizesFollowTheModulus) {
  ASSERT_TRUE(priv->is_valid());
  ASSERT_TRUE(pub->is_valid());
  EXPECT_EQ(priv->cipher_size(), 128);
  EXPECT_EQ(priv->max_plaintext(), 117);
  EXPECT_EQ(pub->cipher_size(), 128);

  RSAKey none(true);
  EXPECT_EQ(none.cipher_size(), 0);
  EXPECT_EQ(none.max_plaintext(), 0);
  unsigned char in[4] = {1, 2, 3, 4}, out[128];
  EXPECT_FALSE(none.encrypt(in, 4, out));
  EXPECT_EQ(none.decrypt(out, in), 0);
  EXPECT_EQ(none.str(), "INVALID!");
}

TEST_F(RSAKeyTest, EachKeyUndoesWhatTheOtherEncrypted) {
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{117}}) {
    Bytes plain(length);
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(round_trip(*priv, *pub, plain), plain) << "private to public, " << length;
    EXPECT_EQ(round_trip(*pub, *priv, plain), plain) << "public to private, " << length;
  }
}

TEST_F(RSAKeyTest, RefusesPlaintextAboveTheLimitAndDamagedBlocks) {
  Bytes plain(118, 0x42), block(128);
  EXPECT_FALSE(priv->encrypt(plain.data(), 118, block.data()));
  EXPECT_FALSE(pub->encrypt(plain.data(), 118, block.data()));
  EXPECT_FALSE(pub->encrypt(plain.data(), -1, block.data()));

  ASSERT_TRUE(pub->encrypt(plain.data(), 16, block.data()));
  block[5] ^= 0x80;
  Bytes back(117);
  EXPECT_EQ(priv->decrypt(block.data(), back.data()), 0);
  // A block the public key made cannot be undone by the public key.
  ASSERT_TRUE(pub->encrypt(plain.data(), 16, block.data()));
  EXPECT_EQ(pub->decrypt(block.data(), back.data()), 0);
}

TEST_F(RSAKeyTest, PassPhraseProtectsTheWrittenKey) {
  const std::string pem = priv->str("s3cret");
  EXPECT_NE(pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(pem.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_NE(pem.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);

  const struct {
    std::string pass;
    bool valid;
  } cases[] = {{"s3cret", true}, {"wrong", false}, {"", false}, {"s3cret!", false}};
  for (const auto& c : cases) {
    RSAKey key(true);
    key.read(pem, c.pass);
    EXPECT_EQ(key.is_valid(), c.valid) << "'" << c.pass << "'";
    if (c.valid) {
      EXPECT_EQ(key.str(true), priv->str(true));
    }
  }
}

// A literal pass phrase must not turn into the boolean flag.
TEST_F(RSAKeyTest, StreamFormsTakeLiteralPassPhrases) {
  std::ostringstream out;
  priv->write(out, "s3cret");
  EXPECT_NE(out.str().find("ENCRYPTED"), std::string::npos);
  RSAKey key(true);
  std::istringstream in(out.str());
  key.read(in, "s3cret");
  EXPECT_TRUE(key.is_valid());
}

TEST_F(RSAKeyTest, ClearKeyReadsBackWithoutPassPhrase) {
  const std::string pem = priv->str();
  EXPECT_NE(pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
  RSAKey key(true);
  std::istringstream in(pem);
  in >> key;
  ASSERT_TRUE(key.is_valid());
  std::ostringstream out;
  out << key;
  EXPECT_EQ(out.str(), pem);
}

TEST_F(RSAKeyTest, KindOfKeyDecidesWhichPemFormReads) {
  const std::string private_pem = priv->str();
  const std::string public_pem = priv->str(true);
  EXPECT_NE(public_pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);

  const struct {
    const char* what;
    bool is_private;
    const std::string& text;
    bool force_private;
    bool valid;
  } cases[] = {
      {"public as private", true, public_pem, false, false},
      {"public forced private", false, public_pem, true, false},
      {"private as public", false, private_pem, false, false},
      {"private forced private", false, private_pem, true, true},
      {"damaged", true, private_pem.substr(0, 200), false, false},
  };
  for (const auto& c : cases) {
    RSAKey key(c.is_private);
    key.read(c.text, c.force_private);
    EXPECT_EQ(key.is_valid(), c.valid) << c.what;
  }
}

TEST(RSAKeyFileTest, ReadsKeysMadeByTheOpensslCommand) {
  const auto& pki = TestPKI::get();
  RSAKey clear(true), encrypted(true), wrong(true), empty(true);
  clear.read(pki.text("server.key"));
  encrypted.read(pki.text("server-enc.key"), pki.pass_phrase);
  wrong.read(pki.text("server-enc.key"), "open sesame!");
  // No pass phrase must not fall back to a terminal prompt: it just fails.
  empty.read(pki.text("server-enc.key"));
  ASSERT_TRUE(clear.is_valid());
  ASSERT_TRUE(encrypted.is_valid());
  EXPECT_FALSE(wrong.is_valid());
  EXPECT_FALSE(empty.is_valid());
  EXPECT_EQ(clear.str(true), encrypted.str(true));
  EXPECT_EQ(clear.cipher_size(), 256);

  RSAKey pkcs8(true);
  pkcs8.read(pki.text("client.key"));
  EXPECT_TRUE(pkcs8.is_valid());
}

}  // namespace
