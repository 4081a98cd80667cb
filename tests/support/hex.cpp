/*
 * Converts between byte strings and hexadecimal text, reporting malformed input as a test failure.
 */
#include "support/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace TestSupport {

std::string from_hex(const std::string& text) {
  std::string bytes;
  std::string digits;
  for (char c : text) {
    // Blanks are skipped even inside a pair, so "4 7" gives the byte 47.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      ADD_FAILURE() << "not a hex digit in \"" << text << "\"";
      // The bytes decoded so far are still returned.
      return bytes;
    }
    digits += c;
    if (digits.size() == 2) {
      bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  if (!digits.empty()) ADD_FAILURE() << "odd number of hex digits in \"" << text << "\"";
  return bytes;
}

std::string to_hex(const std::string& bytes) {
  std::string text;
  char pair[4];
  // Unsigned, so that bytes from 80 up print as two digits rather than sign-extended.
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

}  // namespace TestSupport
