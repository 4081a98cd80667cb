/*
 * Tidies and splits text byte by byte. The cleaning functions and split build new strings, while
 * remove_line and remove_word shorten their argument through cut_at, so repeated calls walk
 * through a text. split_words first folds the gaps with canonicalise_space, then takes words until
 * nothing is left.
 */
#include "foundation/text/lines.h"

namespace Torvex::Text {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns the text before at and leaves the text behind it; npos takes all.
std::string cut_at(std::string& text, std::size_t at) {
  // Swapping leaves the text empty, which is what ends the loop in split_words.
  if (at == std::string::npos) {
    std::string all;
    all.swap(text);
    return all;
  }
  std::string head = text.substr(0, at);
  text.erase(0, at + 1);
  return head;
}

}  // namespace

std::string canonicalise_space(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (is_space(c)) {
      // A space is only noted here and written once a solid character follows, so trailing space
      // is never written; while the result is empty it is leading space and is forgotten.
      pending_space = !result.empty();
      continue;
    }
    if (pending_space) result += ' ';
    pending_space = false;
    result += c;
  }
  return result;
}

std::string strip_blank_lines(const std::string& text) {
  static const char* const white = " \t\n";
  const auto first_solid = text.find_first_not_of(white);
  if (first_solid == std::string::npos) return "";
  const auto first_lf = text.find('\n');
  if (first_lf == std::string::npos) return text;
  // A solid character behind the first line feed means the first line is blank. In "  \n  a" the
  // positions are 5 and 2, so the copy starts at 3 and keeps the indent of the next line.
  const std::size_t start = first_solid > first_lf ? first_lf + 1 : 0;
  const auto last_solid = text.find_last_not_of(white);
  const auto last_lf = text.rfind('\n');
  // The last line feed itself stays: "a\n  " becomes "a\n".
  const std::size_t end = last_lf > last_solid ? last_lf + 1 : text.size();
  return text.substr(start, end - start);
}

int get_common_indent(const std::string& text) {
  // Both the cap and the answer for a text without any solid character.
  int result = 80;
  int column = 0;
  // Set once the line's indent is known, so that blanks between its words are not counted.
  bool fixed = false;
  for (char c : text) {
    if (c == '\n') {
      column = 0;
      fixed = false;
    } else if (fixed) {
      continue;
    } else if (c == ' ') {
      column += 1;
    } else if (c == '\t') {
      column += 8;
    } else {
      fixed = true;
      if (column < result) result = column;
    }
  }
  return result;
}

std::string remove_indent(const std::string& text, int n) {
  std::string result;
  result.reserve(text.size());
  int column = 0;
  for (char c : text) {
    if (c == '\n') {
      result += c;
      column = 0;
    } else if (c == ' ' || c == '\t') {
      // A blank is judged by the column it starts in: with n = 4 a leading tab starts at 0 and
      // goes whole, and blanks after it, from column 8, stay. With n no larger than
      // get_common_indent's result, blanks behind a line's first solid character are kept.
      if (column >= n) result += c;
      column += c == ' ' ? 1 : 8;
    } else {
      result += c;
      column++;
    }
  }
  return result;
}

std::string collapse_blank_lines(const std::string& text) {
  std::string result;
  bool seen_solid = false;
  bool gap = false;
  std::size_t start = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start)) {
    bool blank = true;
    for (auto i = start; i < lf && blank; i++) blank = is_blank(text[i]);
    if (blank) {
      // Noted only after a solid line and written only before the next one: "\na\n\n\nb\n" becomes
      // "a\n\nb\n".
      gap = seen_solid;
      continue;
    }
    if (gap) result += '\n';
    result.append(text, start, lf + 1 - start);
    seen_solid = true;
    gap = false;
  }
  return result;
}

std::string remove_line(std::string& text) { return cut_at(text, text.find('\n')); }

std::string remove_word(std::string& text) {
  const auto sp = text.find(' ');
  // A leading space takes the whole text instead of yielding an empty word; split_words never
  // meets this, since its text is trimmed.
  return cut_at(text, sp == 0 ? std::string::npos : sp);
}

std::list<std::string> split_words(const std::string& text) {
  std::list<std::string> words;
  std::string rest = canonicalise_space(text);
  while (!rest.empty()) words.push_back(remove_word(rest));
  return words;
}

std::list<std::string> split(const std::string& text, char delimiter, bool canonicalise, int max) {
  std::list<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    // Stops one field early, because the rest is added after the loop: "a,b,c" with max 2 gives
    // "a" and "b,c".
    if (max > 0 && static_cast<int>(fields.size()) >= max - 1) break;
    const auto at = text.find(delimiter, start);
    if (at == std::string::npos) break;
    fields.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // Runs in every case, so an empty text gives one empty field and a trailing delimiter gives an
  // empty last one.
  fields.push_back(text.substr(start));
  if (canonicalise)
    for (auto& f : fields) f = canonicalise_space(f);
  return fields;
}

}  // namespace Torvex::Text
