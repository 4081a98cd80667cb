#pragma once

// Byte strings written as hexadecimal text, for tests that compare encoded
// bytes with the bytes a format prescribes.

#include <string>

namespace TestSupport {

// "47 40 00 1F" or "474000 1f": pairs of hex digits, blanks ignored.
std::string from_hex(const std::string& text);
// Upper-case pairs separated by blanks: "47 40 00 1F".
std::string to_hex(const std::string& bytes);

}  // namespace TestSupport
