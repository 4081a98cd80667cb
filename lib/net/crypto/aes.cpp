/*
 * Runs AES over a buffer in place through one OpenSSL context that is kept between calls. encrypt
 * checks the key and mode, has context prepare the direction and IV, feeds the data through in
 * pieces, and then moves iv on for the next call. The key schedule is rebuilt only when the
 * direction changes or after a failure; otherwise just the IV, if there is one, is set again.
 */
#include "net/crypto/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace Torvex::Crypto {

namespace {

constexpr std::size_t BLOCK = 16;
// The most one cipher update takes: an int, in whole blocks.
constexpr std::size_t MAX_UPDATE = (INT_MAX / BLOCK) * BLOCK;

const EVP_CIPHER* cipher_of(int bits, bool cbc, bool ctr) {
  if (ctr) return EVP_aes_128_ctr();
  switch (bits) {
    case 192: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 256: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  }
}

// The 128-bit big-endian counter moved on by `blocks`.
void add_to_counter(std::uint8_t* counter, std::uint64_t blocks) {
  // Adds byte by byte from the last, carrying upwards: a low byte of 0xFF plus 1 block gives
  // 0x100, so 0 is stored and 1 carried. A carry out of the top byte is dropped.
  for (int i = 15; i >= 0 && blocks; --i) {
    const std::uint64_t sum = counter[i] + (blocks & 0xFF);
    counter[i] = static_cast<std::uint8_t>(sum);
    blocks = (blocks >> 8) + (sum >> 8);
  }
}

}  // namespace

void AES::ContextFree::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

AES::AES(const AESKey& key_, const AESKey& iv_, bool ctr_) : key(key_), iv(iv_), ctr(ctr_) {}

AES::~AES() = default;

EVP_CIPHER_CTX* AES::context(bool encrypt) {
  // Counter mode encrypts the counter either way.
  const int direction = encrypt || ctr ? 1 : 0;
  const bool cbc = iv.valid && !ctr;
  if (!cipher_context) {
    cipher_context.reset(EVP_CIPHER_CTX_new());
    if (!cipher_context) return nullptr;
  }
  EVP_CIPHER_CTX* c = cipher_context.get();
  const unsigned char* chain = iv.valid ? iv.data : nullptr;
  if (scheduled != direction) {
    if (EVP_CipherInit_ex(c, cipher_of(key.bits, cbc, ctr), nullptr, key.data, chain, direction) != 1) {
      scheduled = -1;
      return nullptr;
    }
    // With padding on, decryption would hold back the last block and the written count would fall
    // short of the piece.
    EVP_CIPHER_CTX_set_padding(c, 0);
    scheduled = direction;
  } else if (chain && EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, chain, direction) != 1) {
    return nullptr;
  }
  return c;
}

bool AES::encrypt(std::uint8_t* bytes, std::size_t length, bool encrypt) {
  if (!key.valid || (ctr && (key.bits != 128 || !iv.valid))) return false;
  const std::size_t whole = ctr ? length : length / BLOCK * BLOCK;
  if (whole == 0) return true;
  EVP_CIPHER_CTX* c = context(encrypt);
  bool ok = c != nullptr;
  // Decrypting CBC chains on from the last cipher block of the input.
  std::uint8_t last_input[BLOCK];
  // Saved now because decrypting in place overwrites it.
  if (ok && iv.valid && !ctr) std::memcpy(last_input, bytes + whole - BLOCK, BLOCK);
  for (std::size_t done = 0; ok && done < whole;) {
    const std::size_t piece = whole - done < MAX_UPDATE ? whole - done : MAX_UPDATE;
    int written = 0;
    ok = EVP_CipherUpdate(c, bytes + done, &written, bytes + done, static_cast<int>(piece)) == 1 &&
         static_cast<std::size_t>(written) == piece;
    done += piece;
  }
  if (!ok) {
    ERR_clear_error();
    // The context may have stopped midway, so the next call must set it up in full. iv has not
    // moved, though earlier pieces of the buffer may already be changed.
    scheduled = -1;
    return false;
  }
  if (ctr) {
    // A part block uses up a whole counter value: 20 bytes advance it by 35 / 16 = 2.
    add_to_counter(iv.data, (whole + BLOCK - 1) / BLOCK);
  } else if (iv.valid) {
    std::memcpy(iv.data, encrypt ? bytes + whole - BLOCK : last_input, BLOCK);
  }
  return true;
}

}  // namespace Torvex::Crypto
