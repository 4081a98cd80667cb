#include "net/crypto/certificate.h"

#include "net/crypto/rsa_key.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sstream>
#include <string>

namespace {

using TestSupport::TestPKI;
using Torvex::Crypto::Certificate;
using Torvex::Crypto::RSAKey;

// The Base64 body between the PEM marker lines, with its final line feed.
std::string bare_body(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const auto start = pem.find(begin) + begin.size();
  return pem.substr(start, pem.find("-----END CERTIFICATE-----") - start);
}

TEST(CertificateTest, ReadsPemDerAndBareBodyToTheSameCertificate) {
  const auto& pki = TestPKI::get();
  const std::string pem = pki.text("server.pem");
  Certificate expected;
  expected.read(pem);
  ASSERT_TRUE(expected.is_valid());
  EXPECT_EQ(expected.get_cn(), "localhost");

  const struct {
    const char* form;
    std::string text;
  } forms[] = {
      {"pem after other text", "Subject: whatever\n" + pem},
      {"der", pki.text("server.der")},
      {"bare body", bare_body(pem)},
  };
  for (const auto& f : forms) {
    Certificate cert;
    cert.read(f.text);
    ASSERT_TRUE(cert.is_valid()) << f.form;
    EXPECT_EQ(cert.str(), expected.str()) << f.form;
  }
}

TEST(CertificateTest, RejectsBareBodyWithoutFinalLineFeedAndGarbage) {
  const std::string body = bare_body(TestPKI::get().text("server.pem"));
  for (const std::string& text : {body.substr(0, body.size() - 1), std::string(), std::string("hello\n"),
                                  std::string("\x30\x82\x01\x00 not der", 12)}) {
    Certificate cert;
    cert.read(TestPKI::get().text("server.pem"));
    cert.read(text);  // a failed read also drops the earlier certificate
    EXPECT_FALSE(cert.is_valid());
    EXPECT_EQ(cert.get_cn(), "INVALID!");
    EXPECT_EQ(cert.str(), "INVALID!");
  }
}

TEST(CertificateTest, ReadsTrustedFormEvenAfterOtherText) {
  const std::string trusted = TestPKI::get().text("trusted.pem");
  ASSERT_NE(trusted.find("-----BEGIN TRUSTED CERTIFICATE-----\n"), std::string::npos);
  Certificate cert;
  cert.read("leading words\n" + trusted);
  ASSERT_TRUE(cert.is_valid());
  EXPECT_EQ(cert.get_cn(), "Test CA");
}

TEST(CertificateTest, CommonNameIsEmptyWithoutOne) {
  Certificate cert;
  cert.read(TestPKI::get().text("nocn.pem"));
  ASSERT_TRUE(cert.is_valid());
  EXPECT_EQ(cert.get_cn(), "");
}

// A self-signed certificate whose subject common name is `cn`, byte for byte.
X509* certificate_named(const std::string& cn, const RSAKey& key) {
  X509* x509 = X509_new();
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(x509, name);
  X509_set_pubkey(x509, key.handle());
  X509_sign(x509, key.handle(), EVP_sha256());
  return x509;
}

// A name with a NUL inside could pass for the text before the NUL wherever
// it is compared as C text; it gives no name at all.
TEST(CertificateTest, CommonNameWithEmbeddedNulIsNoName) {
  RSAKey key(true);
  key.create(1024, 65537);
  ASSERT_TRUE(key.is_valid());
  const struct {
    std::string cn;
    std::string expected;
  } cases[] = {
      {"alice", "alice"},
      {std::string("alice\0.evil", 10), ""},
  };
  for (const auto& c : cases) {
    Certificate cert(certificate_named(c.cn, key));
    ASSERT_TRUE(cert.is_valid());
    EXPECT_EQ(cert.get_cn(), c.expected);
  }
}

TEST(CertificateTest, PublicKeyUndoesWhatTheMatchingPrivateKeyEncrypted) {
  const auto& pki = TestPKI::get();
  Certificate cert;
  cert.read(pki.text("server.pem"));
  RSAKey key(true);
  ASSERT_TRUE(cert.get_public_key(key));
  EXPECT_FALSE(key.private_key());
  EXPECT_NE(key.str().find("-----BEGIN PUBLIC KEY-----"), std::string::npos);

  RSAKey priv(true);
  priv.read(pki.text("server.key"));
  ASSERT_TRUE(priv.is_valid());
  EXPECT_EQ(key.str(), priv.str(true));

  Certificate empty;
  EXPECT_FALSE(empty.get_public_key(key));
  EXPECT_FALSE(key.is_valid());
}

TEST(CertificateTest, StreamsRoundTrip) {
  Certificate cert;
  std::istringstream in(TestPKI::get().text("client.pem"));
  in >> cert;
  ASSERT_TRUE(cert.is_valid());
  std::ostringstream out;
  out << cert;
  Certificate again;
  again.read(out.str());
  EXPECT_EQ(again.get_cn(), "alice");
}

}  // namespace
