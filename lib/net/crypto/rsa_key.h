#pragma once

#include <iosfwd>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace Torvex::Crypto {

class Certificate;

// An RSA key, private or public, read from and written to PEM text, with
// single-block PKCS #1 v1.5 encryption (the indexer's key list needs that
// padding). A private key encrypts with the private primitive, so a public key
// undoes it, and decrypts what the public key encrypted; a public key the
// reverse. One thread at a time.
class RSAKey {
public:
  explicit RSAKey(bool is_private);
  ~RSAKey();
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;

  // Generates a new key; valid when that succeeded.
  void create(int bits, int exponent);

  // A private key (is_private or force_private) is read from "RSA PRIVATE
  // KEY" or PKCS #8 PEM, encrypted or not; a public one from "PUBLIC KEY"
  // PEM. An encrypted key with an empty pass phrase does not read: nothing
  // ever prompts here.
  void read(const std::string& text, const std::string& pass_phrase, bool force_private = false);
  void read(std::istream& in, const std::string& pass_phrase, bool force_private = false);
  void read(const std::string& text, bool force_private = false);
  void read(std::istream& in, bool force_private = false);
  // A literal pass phrase would otherwise bind to the bool overloads.
  void read(const std::string& text, const char* pass_phrase, bool force_private = false) {
    read(text, std::string(pass_phrase), force_private);
  }
  void read(std::istream& in, const char* pass_phrase, bool force_private = false) {
    read(in, std::string(pass_phrase), force_private);
  }

  // "INVALID!" when not valid. A private key is written as "RSA PRIVATE KEY"
  // PEM, under DES-EDE3-CBC when a pass phrase is given; a public key, or any
  // key with force_public, as "PUBLIC KEY" PEM.
  std::string str(const std::string& pass_phrase, bool force_public = false) const;
  std::string str(bool force_public = false) const;
  std::string str(const char* pass_phrase, bool force_public = false) const {
    return str(std::string(pass_phrase), force_public);
  }
  void write(std::ostream& out, const std::string& pass_phrase, bool force_public = false) const;
  void write(std::ostream& out, bool force_public = false) const;
  void write(std::ostream& out, const char* pass_phrase, bool force_public = false) const {
    write(out, std::string(pass_phrase), force_public);
  }

  // `length` bytes, at most max_plaintext(), into one block of cipher_size()
  // bytes at `to`.
  bool encrypt(const unsigned char* from, int length, unsigned char* to) const;
  // One block of cipher_size() bytes; `to` receives at most max_plaintext()
  // bytes. Returns their count, 0 on failure.
  int decrypt(const unsigned char* from, unsigned char* to) const;

  int cipher_size() const;
  int max_plaintext() const;

  bool is_valid() const { return valid; }
  bool private_key() const { return is_private; }
  // The OpenSSL key, still owned by this object; null when not valid.
  EVP_PKEY* handle() const { return valid ? key : nullptr; }

private:
  friend class Certificate;

  // Takes ownership of `key` (may be null).
  void replace(EVP_PKEY* key);

  EVP_PKEY* key = nullptr;
  bool is_private;
  bool valid = false;
};

std::ostream& operator<<(std::ostream& out, const RSAKey& key);
std::istream& operator>>(std::istream& in, RSAKey& key);

}  // namespace Torvex::Crypto
