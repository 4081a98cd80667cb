/*
 * Joins strings to OpenSSL memory BIOs: reading borrows the string's bytes, while memory_bio_text
 * copies them out.
 */
#include "net/crypto/memory_bio.h"

#include <openssl/bio.h>

#include <climits>

namespace Torvex::Crypto {

BIO* open_memory_bio(const std::string& text) {
  // The length is passed on as an int, which a larger size would overflow.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

std::string memory_bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 && data ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace Torvex::Crypto
