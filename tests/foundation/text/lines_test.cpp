/*
 * Pins down helpers that tidy blocks of text, measure indentation, cut off a first line or word,
 * and split lists. Each group runs through a table of input and expected output, with the input
 * printed in brackets so that blanks show in a failure. The block helpers return their result,
 * while the cutting helpers also shorten the string they are given, so both effects are compared.
 */
#include "foundation/text/lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

namespace Torvex::Text {
namespace {

struct BlockCase {
  const char* name;
  // std::function lets plain functions and the lambdas that fix an indent width share one table.
  std::function<std::string(const std::string&)> fn;
  std::string in;
  std::string out;
};

TEST(TextLines, BlockFunctionsTable) {
  const auto indent_4 = [](const std::string& s) { return remove_indent(s, 4); };
  // Wider than the line it is tried on: "ab c" keeps its letters but loses the blank that lies
  // within the first ten columns.
  const auto indent_10 = [](const std::string& s) { return remove_indent(s, 10); };
  const BlockCase cases[] = {
      {"canon", canonicalise_space, "  a \t b\r\n", "a b"},
      {"canon", canonicalise_space, "", ""},
      {"canon", canonicalise_space, "   ", ""},
      {"canon keeps vt ff", canonicalise_space, "\va\f", "\va\f"},
      {"canon high bytes", canonicalise_space, "\xe9  \xff", "\xe9 \xff"},
      {"strip", strip_blank_lines, "\n  abc\n  def\n  ", "  abc\n  def\n"},
      {"strip one lead", strip_blank_lines, "\n\n  abc", "\n  abc"},
      {"strip no lf", strip_blank_lines, "  abc  ", "  abc  "},
      {"strip all blank", strip_blank_lines, " \n\t\n ", ""},
      {"strip solid first line", strip_blank_lines, "a\nb", "a\nb"},
      {"indent", indent_4, "    a\n      b\n", "a\n  b\n"},
      {"indent short line", indent_10, "ab c", "abc"},
      {"indent tab", indent_4, "\t\tx", "\tx"},
      {"indent blank line", indent_4, "  \nx", "\nx"},
      {"collapse", collapse_blank_lines, "\n\na\n\n\nb\n\nc", "a\n\nb\n"},
      {"collapse tabs blank", collapse_blank_lines, "a\n \t\nb\n", "a\n\nb\n"},
      {"collapse cr not blank", collapse_blank_lines, "a\n\r\nb\n", "a\n\r\nb\n"},
      {"collapse empty", collapse_blank_lines, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.name << " on [" << c.in << "]";
}

TEST(TextLines, CommonIndent) {
  // Tabs advance to multiples of 8, so "\t\t x" measures 8 + 8 + 1 = 17. Blank lines do not lower
  // the minimum, a carriage return counts as text, and 80 is both the cap and the answer when no
  // line has text.
  const struct {
    std::string in;
    int out;
  } cases[] = {
      {"    a\n\tb\n\n  ", 4},           {"", 80},      {"\n\n", 80},     {"  \r", 2},
      {std::string(100, ' ') + "x", 80}, {"a\n  b", 0}, {"\t\t x\n", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(get_common_indent(c.in), c.out) << "[" << c.in << "]";
}

TEST(TextLines, CutsFirstLineAndWord) {
  const struct {
    bool word;
    std::string in, cut, rest;
  } cases[] = {
      {false, "one\ntwo\n", "one", "two\n"},
      {false, "one", "one", ""},
      {false, "", "", ""},
      {false, "\nx", "", "x"},
      {true, "hello world", "hello", "world"},
      {true, " x", " x", ""},
      {true, "x", "x", ""},
      {true, "", "", ""},
      {true, "a  b", "a", " b"},
  };
  for (const auto& c : cases) {
    // Work on a copy, because the call removes the cut part and its separator from its argument.
    // For words one space goes: "a  b" leaves " b".
    std::string text = c.in;
    EXPECT_EQ(c.word ? remove_word(text) : remove_line(text), c.cut) << "[" << c.in << "]";
    EXPECT_EQ(text, c.rest) << "[" << c.in << "]";
  }
}

TEST(TextLines, SplitTable) {
  using L = std::list<std::string>;
  // A max of 0 means no limit; otherwise it is the largest number of pieces, and the last one
  // keeps the unsplit rest, as in "a" and "b,c" for 2. Empty text still gives one empty piece.
  const struct {
    std::string in;
    bool canon;
    int max;
    L out;
  } cases[] = {
      {"a, b ,c", true, 0, {"a", "b", "c"}}, {"a,b,c", false, 1, {"a,b,c"}},
      {"a,b,c", false, 2, {"a", "b,c"}},     {"", false, 0, {""}},
      {"a,,b", false, 0, {"a", "", "b"}},    {"a,", false, 0, {"a", ""}},
      {" a , b ", false, 0, {" a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, ',', c.canon, c.max), c.out) << "[" << c.in << "]";
  // Here a run of mixed whitespace is a single separator and blanks at the ends yield no pieces,
  // so blank text gives an empty list, unlike split.
  EXPECT_EQ(split_words("  one \t two\nthree "), (L{"one", "two", "three"}));
  EXPECT_TRUE(split_words(" \t\r\n").empty());
}

}  // namespace
}  // namespace Torvex::Text
