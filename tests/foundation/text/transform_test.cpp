/*
 * Checks ASCII-only case conversion, where bytes such as 0xe9 pass unchanged, and text
 * substitution done in place.
 */
#include "foundation/text/transform.h"

#include <gtest/gtest.h>

#include <string>

namespace Torvex::Text {
namespace {

TEST(TextTransform, CaseTouchesOnlyAscii) {
  EXPECT_EQ(toupper("abZ9\xe9"), "ABZ9\xe9");
  EXPECT_EQ(tolower("ABz9\xc9"), "abz9\xc9");
}

TEST(TextTransform, SubstTable) {
  const struct {
    std::string text, old_text, new_text, out;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"}, {"abc", "", "x", "abc"},   {"", "a", "b", ""},
      {"a.b.c", ".", "", "abc"},    {"xyxy", "xy", "z", "zz"}, {"abab", "ba", "ab", "aabb"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Inserted text is not searched again, so "a" to "aa" turns "aaa" into six letters and ends.
    // An empty search text changes nothing.
    EXPECT_EQ(subst(text, c.old_text, c.new_text), c.out) << c.text;
    EXPECT_EQ(text, c.out) << "changed in place: " << c.text;
  }
}

}  // namespace
}  // namespace Torvex::Text
