#pragma once

// The one glob syntax of the system: "*", "?", bracket sets with ranges and a
// leading "!", backslash escapes. Any thread.

#include <string>

namespace Torvex::Text {

// Both operands end at their first zero byte. cased = false lowers ASCII
// letters of both sides before comparing. Work is bounded by
// pattern length x text length, whatever the number of stars.
bool pattern_match(const std::string& pattern, const std::string& text, bool cased = true);

}  // namespace Torvex::Text
