/*
 * Maps ASCII letters byte by byte, independent of the locale, and replaces substrings; the case
 * functions work on a copy, while subst edits its argument.
 */
#include "foundation/text/transform.h"

namespace Torvex::Text {

std::string toupper(const std::string& text) {
  std::string result = text;
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

std::string tolower(const std::string& text) {
  std::string result = text;
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

std::string subst(std::string& text, const std::string& old_text, const std::string& new_text) {
  if (text.empty() || old_text.empty()) return text;
  // Resuming behind the insertion keeps a change of "a" to "aa" from looping forever.
  for (auto at = text.find(old_text); at != std::string::npos; at = text.find(old_text, at + new_text.size())) {
    text.replace(at, old_text.size(), new_text);
  }
  return text;
}

}  // namespace Torvex::Text
