#pragma once

#include <cstdint>
#include <string>

namespace Torvex::Misc {

// The MD5 message digest (RFC 1321); used to fingerprint configuration, not
// for security.
// Thread contract: no lock; one thread at a time per object.
class MD5 {
public:
  MD5();

  void initialise();
  void update(const unsigned char* data, unsigned length);
  // Pads, writes the 16-byte digest and leaves the context spent: call
  // initialise before hashing again.
  void final(unsigned char digest[16]);

  // The digest of text as 32 lowercase hexadecimal digits.
  std::string sum(const std::string& text);

private:
  void transform(const unsigned char block[64]);

  uint32_t state[4];
  uint32_t bits[2];  // low word, then high word
  unsigned char buffer[64];
};

}  // namespace Torvex::Misc
