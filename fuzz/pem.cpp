// Certificates and RSA keys in PEM (and a certificate in DER or bare
// base64), as read from configured files and the indexer's recipients.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/crypto/certificate.h"
#include "net/crypto/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Torvex::Crypto::Certificate certificate;
  certificate.read(text);
  if (certificate.is_valid()) {
    certificate.get_cn();
    certificate.str();
    Torvex::Crypto::RSAKey key(false);
    if (certificate.get_public_key(key)) key.cipher_size();
  }
  for (bool is_private : {false, true}) {
    Torvex::Crypto::RSAKey key(is_private);
    // A pass phrase, so that an encrypted key is tried rather than refused.
    key.read(text, "secret");
    if (key.is_valid()) {
      key.str(true);
      key.cipher_size();
      key.max_plaintext();
    }
  }
  return 0;
}
