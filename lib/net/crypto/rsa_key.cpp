/*
 * Holds one RSA key and covers its generation, PEM reading and writing, and PKCS#1 v1.5 encryption
 * of single blocks. create and the read methods build a new EVP_PKEY and hand it to replace, which
 * keeps key and valid in step. is_private picks the operation: the private side's encrypt signs
 * without a digest and the public side's decrypt recovers that, while the opposite direction is
 * ordinary encryption and decryption. The shorter overloads pass an empty pass phrase on to the
 * full ones.
 */
#include "net/crypto/rsa_key.h"

#include "net/crypto/memory_bio.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <vector>

namespace Torvex::Crypto {

namespace {

const char* const INVALID = "INVALID!";

// Hands OpenSSL the caller's pass phrase; with none it refuses, so that an
// encrypted key never falls back to OpenSSL's echoing terminal prompt.
int pass_phrase_callback(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  // A phrase longer than the buffer is refused rather than cut. No closing NUL is needed because
  // the length is returned.
  if (!pass || pass->empty() || size <= 0 || pass->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

bool is_rsa(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

std::string read_stream(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

RSAKey::RSAKey(bool is_private_) : is_private(is_private_) {}

RSAKey::~RSAKey() { EVP_PKEY_free(key); }

// Takes over the caller's reference without adding one, and frees the key held before. Null makes
// the key invalid; is_private is not touched.
void RSAKey::replace(EVP_PKEY* new_key) {
  EVP_PKEY_free(key);
  key = new_key;
  valid = key != nullptr;
}

void RSAKey::create(int bits, int exponent) {
  EVP_PKEY* generated = nullptr;
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  BIGNUM* e = BN_new();
  // The chain stops at the first step that fails, leaving generated null, and replace then makes
  // the key invalid. An exponent of 0 or less is turned away before the cast, which would make a
  // negative one huge.
  if (ctx && e && exponent > 0 && BN_set_word(e, static_cast<BN_ULONG>(exponent)) == 1 &&
      EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1)
    EVP_PKEY_keygen(ctx.get(), &generated);
  BN_free(e);
  ERR_clear_error();
  replace(generated);
}

void RSAKey::read(const std::string& text, const std::string& pass_phrase, bool force_private) {
  EVP_PKEY* loaded = nullptr;
  if (BIO* bio = open_memory_bio(text)) {
    auto* user = const_cast<std::string*>(&pass_phrase);
    // force_private only picks the parser. is_private stays as it was, so a private key loaded
    // into a public-side object still works and prints as public.
    if (is_private || force_private)
      loaded = PEM_read_bio_PrivateKey(bio, nullptr, pass_phrase_callback, user);
    else
      loaded = PEM_read_bio_PUBKEY(bio, nullptr, pass_phrase_callback, user);
    BIO_free(bio);
  }
  // PEM may hold other kinds of key, such as elliptic curve; those are freed and count as a failed
  // load.
  if (!is_rsa(loaded)) {
    EVP_PKEY_free(loaded);
    loaded = nullptr;
  }
  replace(loaded);
}

void RSAKey::read(std::istream& in, const std::string& pass_phrase, bool force_private) {
  std::string text = read_stream(in);
  read(text, pass_phrase, force_private);
  // The copy is wiped only after the read, since the BIO works on its bytes.
  OPENSSL_cleanse(text.data(), text.size());
}

void RSAKey::read(const std::string& text, bool force_private) { read(text, std::string(), force_private); }

void RSAKey::read(std::istream& in, bool force_private) { read(in, std::string(), force_private); }

std::string RSAKey::str(const std::string& pass_phrase, bool force_public) const {
  if (!valid) return INVALID;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  int ok;
  if (!is_private || force_public) {
    ok = PEM_write_bio_PUBKEY(bio, key);
  } else if (pass_phrase.empty()) {
    // Without a pass phrase the private key is written unencrypted, in the traditional PEM form.
    ok = PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(pass_phrase.data()));
    ok = PEM_write_bio_PrivateKey_traditional(bio, key, EVP_des_ede3_cbc(), pass, static_cast<int>(pass_phrase.size()),
                                              nullptr, nullptr);
  }
  std::string text = ok == 1 ? memory_bio_text(bio) : std::string();
  BIO_free(bio);
  return text;
}

std::string RSAKey::str(bool force_public) const { return str(std::string(), force_public); }

void RSAKey::write(std::ostream& out, const std::string& pass_phrase, bool force_public) const {
  out << str(pass_phrase, force_public);
}

void RSAKey::write(std::ostream& out, bool force_public) const { write(out, std::string(), force_public); }

int RSAKey::cipher_size() const { return valid ? EVP_PKEY_get_size(key) : 0; }

// The padding takes at least 11 bytes: a 2048-bit key has 256-byte blocks and room for 245.
int RSAKey::max_plaintext() const { return valid ? cipher_size() - RSA_PKCS1_PADDING_SIZE : 0; }

bool RSAKey::encrypt(const unsigned char* from, int length, unsigned char* to) const {
  if (!valid || length < 0 || length > max_plaintext()) return false;
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return false;
  // Goes in as the room at `to`, which must be a whole block of cipher_size() bytes, and comes
  // back as the bytes written.
  std::size_t out_length = static_cast<std::size_t>(cipher_size());
  int ok;
  // Without a digest set, signing is the bare private-key primitive over the
  // padded input: what the public key's verify-recover undoes.
  if (is_private)
    ok = EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_sign(ctx.get(), to, &out_length, from, static_cast<std::size_t>(length)) == 1;
  else
    ok = EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_encrypt(ctx.get(), to, &out_length, from, static_cast<std::size_t>(length)) == 1;
  ERR_clear_error();
  return ok && out_length == static_cast<std::size_t>(cipher_size());
}

// `from` must hold cipher_size() bytes, as no length is passed. A result of 0 means failure or an
// empty message.
int RSAKey::decrypt(const unsigned char* from, unsigned char* to) const {
  if (!valid) return 0;
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return 0;
  const auto size = static_cast<std::size_t>(cipher_size());
  // OpenSSL may want a whole block of room; the caller's buffer holds only
  // max_plaintext bytes.
  std::vector<unsigned char> plain(size);
  std::size_t out_length = size;
  int ok;
  if (is_private)
    ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_decrypt(ctx.get(), plain.data(), &out_length, from, size) == 1;
  else
    ok = EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify_recover(ctx.get(), plain.data(), &out_length, from, size) == 1;
  ERR_clear_error();
  int result = 0;
  // Checked before the copy, so that `to` receives no more than max_plaintext() bytes.
  if (ok && out_length <= static_cast<std::size_t>(max_plaintext())) {
    std::memcpy(to, plain.data(), out_length);
    result = static_cast<int>(out_length);
  }
  // Wiped on failure too, since the block may hold plain text.
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

std::ostream& operator<<(std::ostream& out, const RSAKey& key) {
  key.write(out, false);
  return out;
}

std::istream& operator>>(std::istream& in, RSAKey& key) {
  key.read(in, false);
  return in;
}

}  // namespace Torvex::Crypto
