#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Torvex::Text {

// Base64 with a chosen alphabet tail and padding: the defaults give RFC 4648,
// ('-', '_', '\0') gives the URL-safe form without padding.
// Holds only three characters: any thread may use its own copy; a shared
// instance is read-only and safe to use from several threads.
class Base64 {
public:
  explicit Base64(char char62 = '+', char char63 = '/', char pad = '=');

  // line_length 0 (or below) writes one line; otherwise `separator` follows
  // each point where the character count reaches a multiple of line_length.
  std::string encode(const void* data, std::size_t length, int line_length = 0,
                     const std::string& separator = "\r\n") const;
  std::string encode(const std::string& data, int line_length = 0, const std::string& separator = "\r\n") const;
  // 4 big-endian bytes below 2^32, else 8.
  std::string encode(std::uint64_t value) const;

  // Returns the bytes written, or max_length + 1 when `buffer` is too small
  // (the bytes written before that stay). Characters outside the alphabet
  // are skipped; the pad character ends the input.
  std::size_t decode(const std::string& text, unsigned char* buffer, std::size_t max_length) const;
  // Appends the decoded bytes to `out`.
  bool decode(const std::string& text, std::string& out) const;
  // False when the text holds more than 8 bytes.
  bool decode(const std::string& text, std::uint64_t& value) const;

  // Upper bound of the decoded size of `text`.
  static std::size_t binary_length(const std::string& text);

private:
  char pad;
  char char62;
  char char63;

  char encode_value(unsigned value) const;
  int decode_value(char c) const;
};

}  // namespace Torvex::Text
