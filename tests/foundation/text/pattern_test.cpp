/*
 * Tests a wildcard matcher with '*', '?', bracket classes and backslash escapes in three ways. A
 * table fixes the rules and their corner cases, a simple recursive matcher serves as a second
 * opinion on thousands of short random inputs, and a long text with many stars checks that the
 * work stays bounded. A change to the rules has to be made in the matcher, the table and the
 * reference together.
 */
#include "foundation/text/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace Torvex::Text {
namespace {

TEST(TextPattern, MatchTable) {
  // A ']' placed first in a class is a member, so "[]]" matches "]", while "[!]" never closes and
  // matches only its own three characters. An escaped hyphen is a plain member, so "[a\-z]" does
  // not match "b".
  const struct {
    std::string pattern;
    std::string text;
    bool cased;
    bool match;
  } cases[] = {
      {"*.xml", "a.xml", true, true},
      {"*.xml", ".xml", true, true},
      {"*.xml", "a.xmlx", true, false},
      {"a?c", "abc", true, true},
      {"a?c", "ac", true, false},
      {"[a-c]x", "bx", true, true},
      {"[!a-c]x", "dx", true, true},
      {"[!a-c]x", "bx", true, false},
      {"[!a-c]x", "x", true, false},
      {"\\*", "*", true, true},
      {"\\*", "a", true, false},
      {"[abc", "[abc", true, true},
      {"ABC", "abc", false, true},
      {"ABC", "abc", true, false},
      {"[A-C]", "b", false, true},
      {"", "", true, true},
      {"", "a", true, false},
      {"*", "", true, true},
      {"*", "a/b/c", true, true},
      {"/a/*/b", "/a/x/y/b", true, true},
      {"[]]", "]", true, true},
      {"[a-]", "-", true, true},
      {"[-a]", "-", true, true},
      {"[a\\-z]", "b", true, false},
      {"[Z-\\]]", "]", true, true},
      {"[!]", "[!]", true, true},
      {"?", "", true, false},
      {"[ab]", "", true, false},
      {"a\\", "a\\", true, true},
      {"a\\", "a", true, false},
      {"a*b*c", "abbbc", true, true},
      {"a*b*c", "acb", true, false},
      {"*a*a*a*a*a*b", std::string(60, 'a'), true, false},
      {"[a-\xff]", "b", true, false},
      {"\xe9*", "\xe9t\xe9", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_match(c.pattern, c.text, c.cased), c.match)
        << "'" << c.pattern << "' on '" << c.text << "' cased " << c.cased;
}

TEST(TextPattern, StopsAtZeroByte) {
  // The length argument keeps the zero byte inside the string; without it the constructor would
  // stop there and the test would prove nothing.
  EXPECT_TRUE(pattern_match(std::string("a\0b", 3), "a"));
  EXPECT_TRUE(pattern_match("a", std::string("a\0b", 3)));
}

// A direct recursive reading of the matching rules, to check the bounded
// matcher against; exponential, so only fed short input.
char ref_lower(char c, bool cased) { return !cased && c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool reference(const char* p, const char* t, bool cased) {
  // Each turn handles one pattern element against one text byte. Branches that go on leave p on
  // the last byte of their element, so the shared steps at the bottom move past it.
  for (;;) {
    const char pc = *p;
    // Folded for comparisons only; the tests for the end of the text use *t itself.
    const char tc = ref_lower(*t, cased);
    if (pc == '?') {
      if (!*t) return false;
    } else if (pc == '[') {
      const char* q = p + 1;
      if (*q == '!') q++;
      const char* close = nullptr;
      for (const char* r = q; *r; r++) {
        if (*r == '\\') {
          // A backslash that ends the pattern stops the search before r can run past the
          // terminator.
          if (!*++r) break;
        } else if (*r == ']' && r != q) {
          close = r;
          break;
        }
      }
      // Without a closing bracket the '[' is an ordinary character.
      if (!close) {
        if (pc != tc) return false;
      } else {
        bool hit = false;
        for (const char* m = q; m < close;) {
          char a = *m == '\\' ? *++m : *m;
          m++;
          a = ref_lower(a, cased);
          // A hyphen forms a range only if a member follows before the bracket closes, so in
          // "[a-]" it stands for itself.
          if (*m == '-' && m + 1 < close) {
            char b = *++m == '\\' ? *++m : *m;
            m++;
            b = ref_lower(b, cased);
            // Comparing as signed char makes the result the same on each platform. Bytes from 0x80
            // up are negative, so the range from 'a' to 0xff is empty and does not hold 'b'.
            hit |= static_cast<signed char>(a) <= static_cast<signed char>(tc) &&
                   static_cast<signed char>(tc) <= static_cast<signed char>(b);
          } else {
            hit |= a == tc;
          }
        }
        // A negated class fails on a hit and a plain one on a miss. For "[!a-c]" and 'b' both
        // sides are true, so it fails. At the end of the text even a negated class fails, as it
        // must consume a byte.
        if (!*t || hit == (p[1] == '!')) return false;
        p = close;
      }
    } else if (pc == '\\') {
      // A lone backslash at the end matches itself; the recursion then sees an empty pattern,
      // which requires the text to end as well.
      if (!p[1]) return tc == '\\' && *t && reference(p + 1, t + 1, cased);
      if (ref_lower(*++p, cased) != tc || !*t) return false;
    } else if (!pc) {
      return !*t;
    } else if (pc == '*') {
      // Try each remaining suffix, the empty one last. The recursion comes before the end test so
      // that "*" can match empty text.
      for (const char* from = t;; from++) {
        if (reference(p + 1, from, cased)) return true;
        if (!*from) return false;
      }
    } else if (ref_lower(pc, cased) != tc || !*t) {
      return false;
    }
    p++;
    t++;
  }
}

TEST(TextPattern, AgreesWithReferenceOnRandomInput) {
  // mt19937 gives the same sequence everywhere for a fixed seed, so a mismatch can be reproduced.
  std::mt19937 rng(20261214);
  // The star is listed twice to be drawn twice as often. The text bytes include brackets, hyphen
  // and backslash so that literal uses of them can match too.
  const std::string pattern_bytes = "ab*?*[]!-\\A";
  const std::string text_bytes = "abAB-]\\[";
  for (int round = 0; round < 20000; round++) {
    std::string p, t;
    for (int n = static_cast<int>(rng() % 9); n > 0; n--) p += pattern_bytes[rng() % pattern_bytes.size()];
    for (int n = static_cast<int>(rng() % 9); n > 0; n--) t += text_bytes[rng() % text_bytes.size()];
    const bool cased = rng() % 2;
    ASSERT_EQ(pattern_match(p, t, cased), reference(p.c_str(), t.c_str(), cased))
        << "'" << p << "' on '" << t << "' cased " << cased;
  }
}

TEST(TextPattern, ManyStarsStayTractable) {
  // Without bounded work this pattern takes ages on a text that almost matches.
  std::string pattern;
  // The 4000 letters can be shared among these 40 stars in a vast number of ways, and a plain
  // backtracker would try them before giving up on the missing 'b'.
  for (int i = 0; i < 40; i++) pattern += "*a";
  pattern += "*b";
  EXPECT_FALSE(pattern_match(pattern, std::string(4000, 'a')));
  EXPECT_TRUE(pattern_match(pattern, std::string(4000, 'a') + "b"));
}

}  // namespace
}  // namespace Torvex::Text
