/*
 * Fills a key from raw bytes, hexadecimal text or the random source, and writes it back out. The
 * size in bits decides how many bytes each of these moves. The text forms all go through read_hex
 * and write_hex, so the stream operators and the string methods treat digits alike.
 */
#include "net/crypto/aes_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

namespace Torvex::Crypto {

namespace {

int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AESKey::AESKey(int bits_) : bits(bits_ == 192 || bits_ == 256 ? bits_ : 128) {}

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
AESKey::~AESKey() { OPENSSL_cleanse(data, sizeof data); }

// Neither the size nor valid goes out, so the reading side needs a key of the same size.
void AESKey::write(Torvex::Channel::Writer& out) const { out.basic_write(data, size()); }

void AESKey::read(Torvex::Channel::Reader& in) { in.read(data, size()); }

std::size_t AESKey::read_hex(std::istream& in) {
  std::memset(data, 0, sizeof data);
  in >> std::ws;
  std::size_t digits = 0;
  const std::size_t wanted = size() * 2;
  while (digits < wanted) {
    // At the end of the stream peek gives a negative value, which ends the loop like any other
    // non-digit.
    const int value = digit_value(in.peek());
    if (value < 0) break;
    in.get();
    const int shift = digits % 2 ? 0 : 4;
    // The text "a3f" gives the bytes a3 and f0, and 3 is returned.
    data[digits / 2] = static_cast<std::uint8_t>(data[digits / 2] | value << shift);
    ++digits;
  }
  // Running into the end is how a short key ends, not a failure.
  if (in.eof()) in.clear(std::ios::eofbit);
  valid = true;
  return digits;
}

std::size_t AESKey::set_hex(const std::string& text) {
  std::istringstream in(text);
  return read_hex(in);
}

void AESKey::write_hex(std::ostream& out) const {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size(); ++i) out << digits[data[i] >> 4] << digits[data[i] & 0x0F];
}

std::string AESKey::str() const {
  std::ostringstream out;
  write_hex(out);
  return out.str();
}

void AESKey::get_bytes(std::uint8_t* to) const { std::memcpy(to, data, size()); }

void AESKey::set_bytes(const std::uint8_t* from) {
  std::memcpy(data, from, size());
  valid = true;
}

bool AESKey::create() {
  valid = RAND_bytes(data, static_cast<int>(size())) == 1;
  if (!valid) {
    ERR_clear_error();
    // Nothing of a failed draw stays behind.
    std::memset(data, 0, sizeof data);
  }
  return valid;
}

std::istream& operator>>(std::istream& in, AESKey& key) {
  key.read_hex(in);
  return in;
}

std::ostream& operator<<(std::ostream& out, const AESKey& key) {
  key.write_hex(out);
  return out;
}

}  // namespace Torvex::Crypto
