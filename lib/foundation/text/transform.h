#pragma once

// Case conversion and substitution on byte strings. Any thread.

#include <string>

namespace Torvex::Text {

// Only ASCII letters change; bytes 0x80 to 0xFF are copied.
std::string toupper(const std::string& text);
std::string tolower(const std::string& text);

// Replaces every old_text in text itself, never re-scanning what it inserted;
// returns the result too. An empty old_text changes nothing.
std::string subst(std::string& text, const std::string& old_text, const std::string& new_text);

}  // namespace Torvex::Text
