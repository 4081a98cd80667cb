#pragma once

// White-space and line handling for text blocks held in XML content, and splitting.
// Byte-oriented; every function may be called from any thread.

#include <list>
#include <string>

namespace Torvex::Text {

// Trims and folds every inner run of space, tab, CR and LF to one space.
std::string canonicalise_space(const std::string& text);

// Drops one blank leading line and the blanks after the last line feed.
std::string strip_blank_lines(const std::string& text);

// Smallest indent of any non-blank line (tab counts 8), at most 80.
int get_common_indent(const std::string& text);

// Drops the spaces and tabs that fall in the first n columns of each line.
std::string remove_indent(const std::string& text, int n);

// Folds runs of blank lines to one empty line, drops leading and trailing ones.
std::string collapse_blank_lines(const std::string& text);

// Cuts the first line off text and returns it (without its line feed).
std::string remove_line(std::string& text);

// Cuts the first space-delimited word off text and returns it.
std::string remove_word(std::string& text);

std::list<std::string> split_words(const std::string& text);

// max is a field count; 0 means no limit. The last field takes the rest.
std::list<std::string> split(const std::string& text, char delimiter, bool canonicalise = false, int max = 0);

}  // namespace Torvex::Text
