#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "foundation/channel/reader.h"
#include "foundation/channel/writer.h"

namespace Torvex::Crypto {

// An AES key (128, 192 or 256 bits; also an IV or counter block of 128),
// read from and written as raw bytes or hexadecimal text. The bytes are
// wiped when the holder goes. A key is never written to a log.
// Thread contract: a value; one thread at a time.
struct AESKey {
  static constexpr int MAX_BITS = 256;

  // Any other size is taken as 128 bits. Zero bytes, not valid.
  explicit AESKey(int bits = 128);
  AESKey(const AESKey& other) = default;
  AESKey& operator=(const AESKey& other) = default;
  ~AESKey();

  // The key's bits / 8 bytes.
  std::size_t size() const { return static_cast<std::size_t>(bits / 8); }

  void write(Torvex::Channel::Writer& out) const;
  // Reads size() raw bytes; `valid` is left as it was.
  void read(Torvex::Channel::Reader& in);
  // After any leading white space, up to bits / 4 hexadecimal digits of
  // either case, two per byte, high digit first; stops early at the end of
  // the stream or before any other character. Bytes not reached are 0.
  // Valid afterwards; returns the number of digits read.
  std::size_t read_hex(std::istream& in);
  std::size_t set_hex(const std::string& text);
  // Every byte as two lower-case digits; the stream's settings are not
  // touched.
  void write_hex(std::ostream& out) const;
  std::string str() const;
  void get_bytes(std::uint8_t* to) const;
  // Copies size() bytes in; valid afterwards.
  void set_bytes(const std::uint8_t* from);
  // size() bytes from the cryptographic random source; false (and not
  // valid) when it has none to give.
  bool create();

  std::uint8_t data[MAX_BITS / 8] = {};
  int bits;
  bool valid = false;
};

std::istream& operator>>(std::istream& in, AESKey& key);
std::ostream& operator<<(std::ostream& out, const AESKey& key);

}  // namespace Torvex::Crypto
