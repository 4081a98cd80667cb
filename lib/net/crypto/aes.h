#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/crypto/aes_key.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Torvex::Crypto {

// AES in place over a buffer, in one of three modes chosen by the IV:
// - no valid IV: ECB, block by block over the whole 16-byte blocks (the
//   encrypted transport stream's format asks for it; ECB shows which
//   blocks are equal);
// - a valid IV: CBC over the whole blocks, the IV moved on so that the
//   next call chains on;
// - a valid IV and `ctr`: counter mode over every byte (128-bit keys
//   only), the IV being the counter block; each call starts on a fresh
//   key-stream block.
// Bytes after the last whole block stay as they are in ECB and CBC.
// Thread contract: one thread at a time.
class AES {
public:
  explicit AES(const AESKey& key, const AESKey& iv = AESKey(128), bool ctr = false);
  ~AES();
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;

  // Encrypts (or decrypts) `length` bytes in place. False when the key is
  // not valid, counter mode lacks a 128-bit key or a valid IV, or the
  // cipher fails.
  bool encrypt(std::uint8_t* bytes, std::size_t length, bool encrypt);

  const AESKey key;
  AESKey iv;
  const bool ctr;

private:
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  // The context, its key schedule set for the mode and direction.
  EVP_CIPHER_CTX* context(bool encrypt);

  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> cipher_context;
  int scheduled = -1;  // the direction of the key schedule: 1 encrypt, 0 decrypt, -1 none
};

}  // namespace Torvex::Crypto
