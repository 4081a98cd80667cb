#pragma once

// Reads one XML document per call, character by character, stopping right
// after the document element closes so that documents can follow each other
// on one stream. No DTD, no CDATA, only the five predefined entities, and
// nesting deeper than max_depth is refused: the parser also reads text from
// the network.
//
// Threads: one thread at a time per parser; no locks.

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/xml/element.h"
#include "foundation/xml/parse_failed.h"

namespace Torvex::XML {

class Parser {
public:
  static constexpr int FLAG_OPTIMISE = 1;
  static constexpr int FLAG_KEEP_WHITESPACE = 2;
  static constexpr int FLAG_TRANSLATE_NAMESPACES = 4;
  static constexpr int FLAG_LENIENT = 8;
  static constexpr int DEFAULT_MAX_DEPTH = 256;

  explicit Parser(std::ostream& serr, int flags = 0);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Names in uri are renamed to prefix:local ("" gives the bare local name).
  void fix_namespace(const std::string& uri, const std::string& prefix);
  void set_max_depth(int depth) { max_depth = depth; }

  // Throws ParseFailed.
  void read_from(std::istream& is);
  void read_from(const std::string& text);

  Element& get_root();
  // The caller owns the returned tree (null when there is none).
  Element* detach_root();
  void replace_root(Element* element);

private:
  using Scope = std::map<std::string, std::string>;

  std::map<std::string, std::string> fixed_namespaces;
  std::vector<Element*> element_stack;  // not owning
  Element* root = nullptr;              // owned
  std::vector<Scope> namespace_stack;
  std::ostream& serr;
  int flags;
  int32_t line = 1;
  int max_depth = DEFAULT_MAX_DEPTH;

  std::istream* in = nullptr;
  bool have_pushback = false;
  char pushback = 0;

  char get();
  void unget(char c);
  char skip_space(char c);
  void error(const std::string& message);
  [[noreturn]] void fatal(const std::string& message);

  std::string read_rest_of_name(char first, char& next);
  bool read_tag(char first);
  void read_end_tag(char first);
  void read_content(char first);
  std::string read_ref();
  void skip_pi();
  void skip_comment();
  void skip_to_gt(char c);
  void start_element(Element& element);
  void end_element(Element& element);
  std::string substitute_name(const std::string& name, bool is_attribute) const;
};

std::istream& operator>>(std::istream& is, Parser& parser);

}  // namespace Torvex::XML
