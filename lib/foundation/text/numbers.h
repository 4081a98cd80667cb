#pragma once

// Conversions between numbers and text. Text-to-number reads the leading
// number (after optional white space) and ignores the rest; no number gives 0,
// and stoi holds a number past int's range at int's limit.
// Nothing here throws. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Torvex::Text {

int stoi(const std::string& text);
uint64_t stoi64(const std::string& text);
uint32_t xtoi(const std::string& text);
uint64_t xtoi64(const std::string& text);
double stod(const std::string& text);
// Digits are not checked: only 0..7 give a meaningful value.
int octal_to_int(const std::string& text);

std::string itos(int value);
std::string i64tos(uint64_t value);
std::string itox(uint32_t value);
std::string i64tox(uint64_t value);

// Fixed-point: (1234, 2) <-> "12.34"; negative decimals append/drop zeros.
std::string itos_fixed(int value, int decimals);
// A text too short to hold the point and its digits gives 0.
int stoi_fixed(const std::string& text, int decimals);

// width 0: natural width; precision 0: the default "%g"-like form.
std::string ftos(double value, int width = 0, int precision = 0, bool zero_pad = false);

std::string bytes_to_hex(const unsigned char* data, std::size_t length);
// Reads at most max pairs of hex digits into buffer; returns the count stored.
// A pair that does not begin with a hex digit stores 0.
std::size_t hex_to_bytes(const std::string& text, unsigned char* buffer, std::size_t max);

}  // namespace Torvex::Text
