/*
 * Computes SHA-1 through an OpenSSL digest context that is fed in pieces and finalised once. The
 * static helpers run a local object through the same update and get_result steps. A context that
 * could not be set up stays null, and the result is then all zero bytes.
 */
#include "net/crypto/sha1.h"

#include <openssl/evp.h>

#include <algorithm>

namespace Torvex::Crypto {

SHA1::SHA1() : context(EVP_MD_CTX_new()) {
  if (context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
}

SHA1::~SHA1() { EVP_MD_CTX_free(context); }

void SHA1::update(const void* data, std::size_t length) {
  if (finished || !context) return;
  EVP_DigestUpdate(context, data, length);
}

void SHA1::get_result(unsigned char result[SIZE]) {
  if (finished) return;
  // Set before finalising, so a failed attempt also uses up the one result.
  finished = true;
  unsigned int n = 0;
  if (!context || EVP_DigestFinal_ex(context, result, &n) != 1) std::fill(result, result + SIZE, 0);
}

std::string SHA1::get_result() {
  // Tested here too, because the raw overload would return without filling the local buffer.
  if (finished) return "REUSED SHA1!";
  unsigned char result[SIZE];
  get_result(result);
  return digest_to_hex(result);
}

void SHA1::digest(const void* data, std::size_t length, unsigned char result[SIZE]) {
  SHA1 sha;
  sha.update(data, length);
  sha.get_result(result);
}

std::string SHA1::digest_hex(const void* data, std::size_t length) {
  SHA1 sha;
  sha.update(data, length);
  return sha.get_result();
}

std::string SHA1::digest_to_hex(const unsigned char digest[SIZE]) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SIZE);
  for (std::size_t i = 0; i < SIZE; ++i) {
    // High nibble first: 0xa3 becomes "a3".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace Torvex::Crypto
