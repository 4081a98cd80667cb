#include "foundation/xml/element.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "foundation/text/numbers.h"
#include "foundation/xml/parser.h"

namespace Torvex::XML {

Element Element::none("!NONE!");

namespace {

void write_indent(std::ostream& os, int indent) {
  for (int i = 0; i < indent; i++) os << ' ';
}

}  // namespace

Element::~Element() { clear_children(); }

Element* Element::add(Element* child) {
  children.push_back(child);
  child->parent = this;
  return child;
}

Element* Element::add(const std::string& child_name) { return add(new Element(child_name)); }

Element* Element::add(const std::string& child_name, const std::string& child_content) {
  return add(new Element(child_name, child_content));
}

Element* Element::make_child(const std::string& child_name) {
  Element& found = get_child(child_name);
  return &found != &none ? &found : add(child_name);
}

Element& Element::get_child(uint32_t n) {
  mark_read();
  if (n >= children.size()) return none;
  Element& child = **std::next(children.begin(), n);
  child.mark_read();
  return child;
}

Element& Element::get_child(const std::string& child_name, int n) {
  mark_read();
  if (n < 0) return none;
  for (Element* child : children)
    if (child->name == child_name && n-- == 0) {
      child->mark_read();
      return *child;
    }
  return none;
}

std::list<Element*> Element::get_children(const std::string& child_name) {
  mark_read();
  std::list<Element*> found;
  for (Element* child : children)
    if (child->name == child_name) {
      child->mark_read();
      found.push_back(child);
    }
  return found;
}

Element& Element::get_descendant(const std::string& wanted) {
  for (Element* child : children) {
    if (child->name == wanted) {
      child->mark_read();
      return *child;
    }
    Element& below = child->get_descendant(wanted);
    if (&below != &none) return below;
  }
  return none;
}

std::list<Element*> Element::get_descendants(const std::string& wanted, const std::string& prune) {
  std::list<Element*> found;
  for (Element* child : children) {
    if (child->name == wanted) {
      child->mark_read();
      found.push_back(child);
    }
    if (!prune.empty() && child->name == prune) continue;
    found.splice(found.end(), child->get_descendants(wanted, prune));
  }
  return found;
}

bool Element::has_attr(const std::string& attr) const {
  mark_read(attr);
  return attrs.count(attr) != 0;
}

std::string Element::get_attr(const std::string& attr, const std::string& def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  return it == attrs.end() ? def : it->second;
}

bool Element::get_attr_bool(const std::string& attr, bool def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  if (it == attrs.end()) return def;
  const std::string& v = it->second;
  return !v.empty() && (v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y' || v[0] == '1');
}

int Element::get_attr_int(const std::string& attr, int def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  return it == attrs.end() ? def : Text::stoi(it->second);
}

uint64_t Element::get_attr_int64(const std::string& attr, uint64_t def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  return it == attrs.end() ? def : Text::stoi64(it->second);
}

uint64_t Element::get_attr_hex(const std::string& attr, uint64_t def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  return it == attrs.end() ? def : Text::xtoi64(it->second);
}

int Element::get_attr_hex32(const std::string& attr, int def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  if (it == attrs.end()) return def;
  std::istringstream is(it->second);
  int value = 0;
  is >> std::hex >> value;
  return is.fail() ? def : value;
}

double Element::get_attr_real(const std::string& attr, double def) const {
  mark_read(attr);
  const auto it = attrs.find(attr);
  return it == attrs.end() ? def : Text::stod(it->second);
}

void Element::set_attr(const std::string& attr, const std::string& value) { attrs[attr] = value; }

void Element::set_attr_bool(const std::string& attr, bool value) { set_attr(attr, value ? "true" : "false"); }

void Element::set_attr_int(const std::string& attr, int value) { set_attr(attr, Text::itos(value)); }

void Element::set_attr_int64(const std::string& attr, uint64_t value) { set_attr(attr, Text::i64tos(value)); }

void Element::set_attr_hex(const std::string& attr, uint64_t value) { set_attr(attr, Text::i64tox(value)); }

void Element::set_attr_hex32(const std::string& attr, int value) {
  set_attr(attr, Text::itox(static_cast<uint32_t>(value)));
}

void Element::set_attr_real(const std::string& attr, double value) { set_attr(attr, Text::ftos(value)); }

Element* Element::remove_attr(const std::string& attr) {
  attrs.erase(attr);
  return this;
}

std::string Element::get_content() const {
  mark_read();
  if (!content.empty()) return content;
  std::string text;
  for (const Element* child : children)
    if (child->name.empty() && !child->content.empty()) text += child->content + "\n";
  return text;
}

std::string Element::get_deep_content() const {
  mark_read();
  if (!content.empty()) return content;
  std::string text;
  for (const Element* child : children) {
    const std::string deep = child->get_deep_content();
    if (!deep.empty()) text += deep + "\n";
  }
  return text;
}

void Element::detach() {
  if (!parent) return;
  parent->children.remove(this);
  parent = nullptr;
}

std::unique_ptr<Element> Element::replace_with(std::unique_ptr<Element> other) {
  if (!parent) return other;
  auto& siblings = parent->children;
  const auto it = std::find(siblings.begin(), siblings.end(), this);
  if (it == siblings.end()) return other;
  other->parent = parent;
  *it = other.release();
  parent = nullptr;
  return std::unique_ptr<Element>(this);
}

void Element::clear_children() {
  for (Element* child : children) delete child;
  children.clear();
}

void Element::remove_children(const std::string& child_name) {
  children.remove_if([&](Element* child) {
    if (child->name != child_name) return false;
    delete child;
    return true;
  });
}

bool Element::translate(const std::map<std::string, std::string>& name_map) {
  if (name.empty()) return true;
  const auto mapped = name_map.find(name);
  if (mapped != name_map.end() && mapped->second.empty()) return false;
  children.remove_if([&](Element* child) {
    if (child->translate(name_map)) return false;
    delete child;
    return true;
  });
  if (mapped != name_map.end()) name = mapped->second;
  return true;
}

void Element::optimise() {
  if (children.size() != 1 || !children.front()->name.empty()) return;
  content = children.front()->content;
  clear_children();
}

void Element::copy_to(Element& dest) const {
  dest.name = name;
  dest.content = content;
  dest.attrs = attrs;
  dest.marks = marks;
  for (const Element* child : children) child->copy_to(*dest.add(new Element()));
}

void Element::merge(const Element& source) {
  for (const auto& [key, value] : source.attrs) attrs[key] = value;
  // Counted, so that merging an element into itself ends.
  auto child = source.children.begin();
  for (auto n = source.children.size(); n > 0; n--, ++child) (*child)->copy_to(*add(new Element()));
}

std::string Element::get_path() const {
  std::string path;
  for (const Element* e = this; e->parent; e = e->parent) {
    int same = 0, position = 0;
    for (const Element* sibling : e->parent->children) {
      if (sibling->name != e->name) continue;
      same++;
      if (sibling == e) position = same;
    }
    std::string segment(1, '/');
    segment += e->name;
    if (same > 1) segment.append("[").append(Text::itos(position)).append("]");
    path.insert(0, segment);
  }
  return path;
}

void Element::track_reads() {
  marks = std::make_shared<ReadMarks>();
  for (const auto& [key, value] : attrs) marks->attrs.try_emplace(key);
  for (Element* child : children)
    if (!child->name.empty()) child->track_reads();
}

void Element::mark_read() const {
  if (marks) marks->element.store(true, std::memory_order_relaxed);
}

void Element::mark_read(const std::string& attr) const {
  if (!marks) return;
  marks->element.store(true, std::memory_order_relaxed);
  const auto it = marks->attrs.find(attr);
  if (it != marks->attrs.end()) it->second.store(true, std::memory_order_relaxed);
}

std::vector<Element::Unread> Element::unread() const {
  std::vector<Unread> list;
  collect_unread(list, true);
  return list;
}

bool Element::subtree_read() const {
  if (marks && marks->element.load(std::memory_order_relaxed)) return true;
  return std::any_of(children.begin(), children.end(), [](const Element* child) { return child->subtree_read(); });
}

void Element::collect_unread(std::vector<Unread>& list, bool is_root) const {
  if (!marks || name.empty()) return;
  if (!is_root && !subtree_read()) {
    list.push_back({this, ""});
    return;
  }
  for (const auto& [key, read] : marks->attrs)
    if (!read.load(std::memory_order_relaxed) && attrs.count(key) != 0) list.push_back({this, key});
  for (const Element* child : children) child->collect_unread(list, false);
}

Element& Element::add_parsed(const std::string& text, std::ostream& serr, int flags) {
  Parser parser(serr, flags);
  try {
    parser.read_from(text);
  } catch (const ParseFailed&) {
    return none;
  }
  Element* document = parser.detach_root();
  return document ? *add(document) : none;
}

bool Element::merge_parsed(const std::string& text, std::ostream& serr, int flags) {
  Parser parser(serr, flags);
  try {
    parser.read_from(text);
  } catch (const ParseFailed&) {
    return false;
  }
  const Element& document = parser.get_root();
  if (document.name != name) {
    serr << "Wrong root name in merged XML: expecting " << name << " but got " << document.name << std::endl;
    return false;
  }
  merge(document);
  return true;
}

std::string Element::escape(const std::string& text, bool escape_quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += escape_quotes ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

void Element::write_attrs(std::ostream& os) const {
  for (const auto& [key, value] : attrs) {
    const bool has_quote = value.find('"') != std::string::npos;
    const bool has_apos = value.find('\'') != std::string::npos;
    // Apostrophes spare escaping a value that holds only double quotes.
    const char quote = has_quote && !has_apos ? '\'' : '"';
    os << ' ' << key << '=' << quote << escape(value, has_quote && has_apos) << quote;
  }
}

void Element::write_start(std::ostream& os) const {
  os << '<' << name;
  write_attrs(os);
  os << '>';
}

std::string Element::start_to_string() const {
  std::ostringstream os;
  write_start(os);
  return os.str();
}

void Element::write_end(std::ostream& os) const { os << "</" << name << '>'; }

std::string Element::end_to_string() const {
  std::ostringstream os;
  write_end(os);
  return os.str();
}

void Element::write_to(std::ostream& os, int indent) const {
  write_indent(os, indent);
  if (name.empty()) {
    os << escape(content) << std::endl;
    return;
  }
  os << '<' << name;
  write_attrs(os);
  if (!children.empty()) {
    os << '>' << std::endl;
    for (const Element* child : children) child->write_to(os, indent + 2);
    write_indent(os, indent);
    write_end(os);
    os << std::endl;
  } else if (content.empty()) {
    os << "/>" << std::endl;
  } else {
    os << '>' << escape(content);
    write_end(os);
    os << std::endl;
  }
}

void Element::write_to(std::ostream& os, bool with_declaration) const {
  if (with_declaration) os << "<?xml version=\"1.0\"?>" << std::endl;
  write_to(os, 0);
}

std::string Element::to_string(bool with_declaration) const {
  std::ostringstream os;
  write_to(os, with_declaration);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Element& element) {
  element.write_to(os, false);
  return os;
}

}  // namespace Torvex::XML
