#include "foundation/xml/parser.h"

#include <memory>
#include <sstream>

#include "foundation/text/numbers.h"

namespace Torvex::XML {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_start(char c) { return is_alpha(c) || is_digit(c) || c == ':' || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || c == '-' || c == '.'; }

// The characters an XML document may hold: a reference to any other (a NUL,
// a control character, a surrogate) would be written out raw into a
// document that no longer reads.
bool is_xml_char(int32_t n) {
  return n == 0x9 || n == 0xA || n == 0xD || (n >= 0x20 && n <= 0xD7FF) || (n >= 0xE000 && n <= 0xFFFD) ||
         (n >= 0x10000 && n <= 0x10FFFF);
}

void append_utf8(std::string& out, int32_t n) {
  auto byte = [&](int32_t b) { out += static_cast<char>(b); };
  if (n < 0x80) {
    byte(n);
  } else if (n < 0x800) {
    byte(0xC0 | n >> 6);
    byte(0x80 | (n & 0x3F));
  } else if (n < 0x10000) {
    byte(0xE0 | n >> 12);
    byte(0x80 | ((n >> 6) & 0x3F));
    byte(0x80 | (n & 0x3F));
  } else {
    byte(0xF0 | n >> 18);
    byte(0x80 | ((n >> 12) & 0x3F));
    byte(0x80 | ((n >> 6) & 0x3F));
    byte(0x80 | (n & 0x3F));
  }
}

}  // namespace

Parser::Parser(std::ostream& serr_, int flags_) : serr(serr_), flags(flags_) {}

Parser::~Parser() { delete root; }

void Parser::fix_namespace(const std::string& uri, const std::string& prefix) {
  fixed_namespaces[uri] = prefix;
  flags |= FLAG_TRANSLATE_NAMESPACES;
}

Element& Parser::get_root() { return root ? *root : Element::none; }

Element* Parser::detach_root() {
  Element* taken = root;
  root = nullptr;
  return taken;
}

void Parser::replace_root(Element* element) {
  delete root;
  root = element;
}

char Parser::get() {
  char c = 0;
  if (have_pushback) {
    have_pushback = false;
    c = pushback;
  } else {
    const int i = in->get();
    c = i == std::char_traits<char>::eof() ? 0 : static_cast<char>(i);
  }
  if (c == '\n') line++;
  return c;
}

void Parser::unget(char c) {
  pushback = c;
  have_pushback = true;
  if (c == '\n') line--;
}

char Parser::skip_space(char c) {
  while (is_space(c)) c = get();
  return c;
}

void Parser::error(const std::string& message) { serr << "XML Error: " << message << " at line " << line << std::endl; }

void Parser::fatal(const std::string& message) {
  serr << "XML Fatal Error: " << message << " at line " << line << std::endl;
  throw ParseFailed();
}

void Parser::read_from(std::istream& is) {
  in = &is;
  have_pushback = false;
  element_stack.clear();
  namespace_stack.clear();
  delete root;
  root = nullptr;
  for (;;) {
    const char c = !root || !(flags & FLAG_KEEP_WHITESPACE) ? skip_space(get()) : get();
    if (!c) fatal(root ? "Input stream failed unexpectedly" : "Empty or unreadable document");
    if (c != '<') {
      if (!root) fatal("Non-tag data at start of document");
      read_content(c);
      continue;
    }
    const char d = get();
    if (d == '/') {
      const char e = get();
      if (!is_name_start(e)) fatal("Illegal end tag");
      read_end_tag(e);
      if (element_stack.empty()) return;
    } else if (d == '?') {
      skip_pi();
    } else if (d == '!') {
      const char e = get();
      if (e != '-') {
        skip_to_gt(e);
      } else if (const char f = get(); f == '-') {
        skip_comment();
      } else {
        error("Weird comment");
        skip_to_gt(f);
      }
    } else if (is_name_start(d)) {
      if (read_tag(d) && element_stack.empty()) return;
    } else if (flags & FLAG_LENIENT) {
      unget(d);
      read_content('<');
    } else {
      fatal("Illegal tag");
    }
  }
}

void Parser::read_from(const std::string& text) {
  std::istringstream is(text);
  read_from(is);
}

std::string Parser::read_rest_of_name(char first, char& next) {
  std::string name(1, first);
  for (next = get(); is_name_char(next); next = get()) name += next;
  return name;
}

bool Parser::read_tag(char first) {
  char c = 0;
  auto element = std::make_unique<Element>(read_rest_of_name(first, c));
  element->line = line;
  bool empty = false;
  for (;;) {
    if (c == '/') {
      if (get() != '>') fatal("Illegal empty close");
      empty = true;
      break;
    }
    if (c == '>') break;
    if (!is_space(c)) fatal("Illegal start tag");
    c = skip_space(c);
    if (c == '/' || c == '>') continue;
    if (!is_name_start(c)) fatal("Illegal attribute name");
    const std::string attr = read_rest_of_name(c, c);
    if (element->has_attr(attr)) fatal("Duplicate attribute name");
    if (skip_space(c) != '=') fatal("No = given for attribute");
    const char quote = skip_space(get());
    if (quote != '"' && quote != '\'') fatal("Attribute value not quoted");
    std::string value;
    for (c = get(); c != quote; c = get()) {
      if (!c) fatal("Document ended in attribute value");
      if (c == '&')
        value += read_ref();
      else
        value += c;
    }
    element->attrs[attr] = value;
    c = get();
  }

  if (static_cast<int>(element_stack.size()) >= max_depth) fatal("Elements nested too deeply");
  Element* e = element.release();
  if (!element_stack.empty()) {
    element_stack.back()->add(e);
  } else {
    // Reading stops when the stack empties, so an element seen here is the root.
    delete root;
    root = e;
  }
  if (flags & FLAG_TRANSLATE_NAMESPACES) start_element(*e);
  if (empty)
    end_element(*e);
  else
    element_stack.push_back(e);
  return empty;
}

void Parser::read_end_tag(char first) {
  char c = 0;
  const std::string tag = read_rest_of_name(first, c);
  if (skip_space(c) != '>') throw ParseFailed();
  if (element_stack.empty()) {
    error("End-tag found but no elements open");
    return;
  }
  Element* top = element_stack.back();
  if (top->name != tag) {
    error("Mis-nested tags - expected </" + top->name + ">, opened at line " + Text::itos(top->line) + ", but got </" +
          tag + ">");
    return;
  }
  element_stack.pop_back();
  end_element(*top);
}

void Parser::read_content(char first) {
  const bool keep_space = flags & FLAG_KEEP_WHITESPACE;
  std::string text;
  for (char c = first;; c = get()) {
    if (!keep_space && is_space(c)) {
      c = skip_space(c);
      if (c == '<') {
        unget(c);
        break;
      }
      text += ' ';
    }
    if (c == '<') {
      // Only the lenient reader starts data with "<".
      if (!text.empty()) {
        unget(c);
        break;
      }
      text += c;
    } else if (c == '&') {
      text += read_ref();
    } else if (!c) {
      fatal("Unexpected end of stream");
    } else {
      text += c;
    }
  }
  if (element_stack.empty()) return;
  Element* top = element_stack.back();
  if (!top->children.empty() && top->children.back()->name.empty()) {
    Element* node = top->children.back();
    if (!keep_space) node->content += ' ';
    node->content += text;
  } else {
    top->add("", text);
  }
}

std::string Parser::read_ref() {
  char c = get();
  if (c == '#') {
    c = get();
    const bool hex = c == 'x';
    if (hex) c = get();
    std::string digits;
    if (c == '+' || c == '-') {
      digits += c;
      c = get();
    }
    for (; hex ? is_xdigit(c) : is_digit(c); c = get()) digits += c;
    std::istringstream number(digits);
    int32_t n = 0;
    number >> (hex ? std::hex : std::dec) >> n;
    if (c != ';' || number.fail() || !is_xml_char(n)) fatal("Malformed character reference");
    std::string out;
    append_utf8(out, n);
    return out;
  }
  if (!is_alpha(c)) {
    if (!(flags & FLAG_LENIENT)) fatal("Weird reference - unescaped '&'?");
    unget(c);
    return "&";
  }
  const std::string entity = read_rest_of_name(c, c);
  if (c != ';') fatal("Malformed entity reference");
  if (entity == "lt") return "<";
  if (entity == "gt") return ">";
  if (entity == "amp") return "&";
  if (entity == "apos") return "'";
  if (entity == "quot") return "\"";
  fatal("Unrecognised entity name");
}

void Parser::skip_pi() {
  for (;;) {
    char c = get();
    if (c == '?')
      c = get();
    else if (c)
      continue;
    if (c == '>') return;
    if (!c) fatal("Unexpected end-of-file in PI");
  }
}

void Parser::skip_comment() {
  // After "--" only ">" ends the comment: "--->" does not.
  for (;;) {
    char c = get();
    if (c == '-' && (c = get()) == '-' && (c = get()) == '>') return;
    if (!c) fatal("Unexpected end-of-file in comment");
  }
}

void Parser::skip_to_gt(char c) {
  for (; c != '>'; c = get())
    if (!c) fatal("Unexpected end-of-file");
}

void Parser::start_element(Element& element) {
  Scope scope = namespace_stack.empty() ? Scope() : namespace_stack.back();
  for (const auto& [attr, value] : element.attrs) {
    if (attr == "xmlns")
      scope[""] = value;
    else if (attr.rfind("xmlns:", 0) == 0)
      scope[attr.substr(6)] = value;
  }
  namespace_stack.push_back(std::move(scope));
}

void Parser::end_element(Element& element) {
  if (flags & FLAG_OPTIMISE) element.optimise();
  if (!(flags & FLAG_TRANSLATE_NAMESPACES) || namespace_stack.empty()) return;
  element.name = substitute_name(element.name, false);
  std::map<std::string, std::string> attrs;
  for (const auto& [attr, value] : element.attrs) attrs[substitute_name(attr, true)] = value;
  element.attrs.swap(attrs);
  namespace_stack.pop_back();
}

std::string Parser::substitute_name(const std::string& name, bool is_attribute) const {
  const auto colon = name.find(':');
  if (colon == std::string::npos && is_attribute) return name;
  const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon);
  const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
  const Scope& scope = namespace_stack.back();
  const auto uri = scope.find(prefix);
  if (uri == scope.end()) return name;
  const auto fixed = fixed_namespaces.find(uri->second);
  if (fixed == fixed_namespaces.end()) return name;
  return fixed->second.empty() ? local : fixed->second + ":" + local;
}

std::istream& operator>>(std::istream& is, Parser& parser) {
  parser.read_from(is);
  return is;
}

}  // namespace Torvex::XML
