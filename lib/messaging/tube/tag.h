#pragma once

#include <cstdint>
#include <string>

namespace Torvex::Tube {

// A tag for log lines: its four characters in single quotes when all are
// printable ("'KVLS'"), else lower-case hexadecimal ("4b560001").
std::string tag_to_string(uint32_t tag);

// The tag whose four bytes, most significant first, are the characters of
// text (which must have four).
constexpr uint32_t make_tag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3]));
}

}  // namespace Torvex::Tube
