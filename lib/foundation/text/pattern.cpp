#include "foundation/text/pattern.h"

namespace Torvex::Text {

namespace {

char lower(char c, bool cased) { return !cased && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the "]" that closes the set opened at p[open], or 0 when there is none.
std::size_t closing_bracket(const char* p, std::size_t open) {
  std::size_t i = open + 1;
  if (p[i] == '!') i++;
  for (bool first = true; p[i]; first = false) {
    if (p[i] == '\\') {
      if (!p[i + 1]) return 0;
      i += 2;
    } else if (p[i] == ']' && !first) {
      return i;
    } else {
      i++;
    }
  }
  return 0;
}

bool in_set(const char* p, std::size_t open, std::size_t close, char t, bool cased) {
  std::size_t i = open + 1;
  const bool inverted = p[i] == '!';
  if (inverted) i++;
  // Ranges compare as signed bytes, so a range that ends above 0x7F is empty.
  const auto st = static_cast<signed char>(t);
  bool hit = false;
  while (i < close) {
    char first = p[i];
    if (first == '\\') first = p[++i];
    i++;
    first = lower(first, cased);
    if (p[i] == '-' && i + 1 < close) {
      char last = p[i + 1];
      i += 2;
      if (last == '\\') last = p[i++];
      last = lower(last, cased);
      if (static_cast<signed char>(first) <= st && st <= static_cast<signed char>(last)) hit = true;
    } else if (first == t) {
      hit = true;
    }
  }
  return hit != inverted;
}

// Matches the single-byte element at p[pi] against t (never the end of text).
// Returns the pattern index behind the element, or 0 for no match.
std::size_t match_one(const char* p, std::size_t pi, char t, bool cased) {
  switch (p[pi]) {
    case '?': return pi + 1;
    case '[':
      if (const auto close = closing_bracket(p, pi)) return in_set(p, pi, close, t, cased) ? close + 1 : 0;
      break;
    case '\\':
      // A lone trailing backslash stands for itself.
      if (!p[pi + 1]) return t == '\\' ? pi + 1 : 0;
      return lower(p[pi + 1], cased) == t ? pi + 2 : 0;
    default: break;
  }
  return lower(p[pi], cased) == t ? pi + 1 : 0;
}

}  // namespace

bool pattern_match(const std::string& pattern, const std::string& text, bool cased) {
  const char* p = pattern.c_str();
  const char* s = text.c_str();
  std::size_t pi = 0, ti = 0;
  // Every element other than "*" takes exactly one byte, so only the latest
  // star ever needs to be retried: that keeps the work polynomial.
  bool have_star = false;
  std::size_t star_pi = 0, star_ti = 0;
  for (;;) {
    if (p[pi] == '*') {
      have_star = true;
      star_pi = ++pi;
      star_ti = ti;
      continue;
    }
    if (!p[pi] && !s[ti]) return true;
    if (p[pi] && s[ti]) {
      if (const auto next = match_one(p, pi, lower(s[ti], cased), cased)) {
        pi = next;
        ti++;
        continue;
      }
    }
    if (!have_star || !s[star_ti]) return false;
    pi = star_pi;
    ti = ++star_ti;
  }
}

}  // namespace Torvex::Text
