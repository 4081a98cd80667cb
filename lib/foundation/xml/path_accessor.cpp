/*
 * Resolves a textual path against an element tree, then reads or changes what it names. The walk
 * in get_elements underlies the rest: get_element keeps its first match, get_value and set_value
 * add the attribute part, and the typed getters and setters only convert text around those two.
 * Nothing is remembered between calls, so each walk starts again at the root and sees earlier
 * edits.
 */
#include "foundation/xml/path_accessor.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/text/numbers.h"

namespace Torvex::XML {

namespace {

struct Step {
  std::string name;
  int index = -1;  // 0-based; -1 when absent
};

// An index that is missing, empty, zero, negative or not a number leaves -1, so the step counts as
// having none: "pid[2]" gives "pid" and 1, "pid[0]" gives "pid" and -1.
Step parse_step(const std::string& text) {
  Step step;
  const auto open = text.find('[');
  step.name = text.substr(0, open);
  if (open == std::string::npos) return step;
  const auto close = text.find(']', open);
  if (close == std::string::npos || close == open + 1) return step;
  const long n = std::strtol(text.c_str() + open + 1, nullptr, 10);
  if (n > 0 && n <= INT32_MAX) step.index = static_cast<int>(n - 1);
  return step;
}

// Splits "a/b/@x" into the element part and the attribute name.
bool split_attribute(const std::string& path, std::string& element_path, std::string& attr) {
  // The slash before the "@" stays on the element part: "log/@level" splits into "log/" and
  // "level", and get_elements accepts the trailing slash. A bare "@x" leaves an empty element
  // part, which selects the root.
  const auto at = path.rfind('@');
  if (at == std::string::npos) return false;
  element_path = path.substr(0, at);
  attr = path.substr(at + 1);
  return true;
}

}  // namespace

std::list<Element*> PathAccessor::get_elements(const std::string& path) const {
  if (&root == &Element::none) return {};
  Element* current = &root;
  std::size_t pos = 0;
  for (;;) {
    if (pos < path.size() && path[pos] == '/') pos++;
    if (pos >= path.size()) return {current};
    auto end = path.find('/', pos);
    const bool last = end == std::string::npos;
    if (last) end = path.size();
    const Step step = parse_step(path.substr(pos, end - pos));
    if (last) {
      // Only a last step without an index can give more than one element. An earlier step without
      // one takes the first child of its name, so "a/b" does not look into a second "a".
      if (step.index < 0) return current->get_children(step.name);
      Element& child = current->get_child(step.name, step.index);
      if (&child == &Element::none) return {};
      return {&child};
    }
    Element& child = current->get_child(step.name, step.index < 0 ? 0 : step.index);
    if (&child == &Element::none) return {};
    current = &child;
    pos = end + 1;
  }
}

Element* PathAccessor::get_element(const std::string& path) const {
  const auto found = get_elements(path);
  return found.empty() ? nullptr : found.front();
}

std::string PathAccessor::get_value(const std::string& path, const std::string& def) const {
  std::string element_path, attr;
  if (split_attribute(path, element_path, attr)) {
    const Element* element = get_element(element_path);
    return element ? element->get_attr(attr, def) : def;
  }
  const Element* element = get_element(path);
  // An element that is found gives its content even when that is empty, not def; the typed getters
  // pass no default here and treat empty text as missing.
  return element ? element->get_content() : def;
}

bool PathAccessor::get_value_bool(const std::string& path, bool def) const {
  const std::string v = get_value(path);
  if (v.empty()) return def;
  // Only the first letter counts: "yes" and "True" are true, while "1" and "on" are false rather
  // than def.
  return v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y';
}

int PathAccessor::get_value_int(const std::string& path, int def) const {
  const std::string v = get_value(path);
  return v.empty() ? def : Text::stoi(v);
}

unsigned int PathAccessor::get_value_hex(const std::string& path, unsigned int def) const {
  const std::string v = get_value(path);
  unsigned int value = 0;
  return !v.empty() && std::sscanf(v.c_str(), "%x", &value) == 1 ? value : def;
}

uint64_t PathAccessor::get_value_int64(const std::string& path, uint64_t def) const {
  const std::string v = get_value(path);
  return v.empty() ? def : Text::stoi64(v);
}

uint64_t PathAccessor::get_value_hex64(const std::string& path, uint64_t def) const {
  const std::string v = get_value(path);
  return v.empty() ? def : Text::xtoi64(v);
}

double PathAccessor::get_value_real(const std::string& path, double def) const {
  const std::string v = get_value(path);
  return v.empty() ? def : Text::stod(v);
}

bool PathAccessor::set_value(const std::string& path, const std::string& value) {
  std::string element_path, attr;
  const bool is_attr = split_attribute(path, element_path, attr);
  Element* element = get_element(is_attr ? element_path : path);
  if (!element) return false;
  if (is_attr)
    element->set_attr(attr, value);
  else
    element->content = value;
  return true;
}

bool PathAccessor::set_value_bool(const std::string& path, bool value) { return set_value(path, value ? "yes" : "no"); }

bool PathAccessor::set_value_int(const std::string& path, int value) { return set_value(path, Text::itos(value)); }

bool PathAccessor::set_value_hex(const std::string& path, int value) {
  // The cast keeps the bit pattern of a negative value: -1 is passed on as 4294967295.
  return set_value(path, Text::itox(static_cast<uint32_t>(value)));
}

bool PathAccessor::set_value_int64(const std::string& path, uint64_t value) {
  return set_value(path, Text::i64tos(value));
}

bool PathAccessor::set_value_hex64(const std::string& path, uint64_t value) {
  return set_value(path, Text::i64tox(value));
}

bool PathAccessor::set_value_real(const std::string& path, double value) { return set_value(path, Text::ftos(value)); }

bool PathAccessor::add_element(const std::string& path, Element* element) {
  Element* parent = get_element(path);
  if (!parent) return false;
  parent->add(element);
  return true;
}

Element* PathAccessor::add_element(const std::string& path, const std::string& name) {
  Element* parent = get_element(path);
  return parent ? parent->add(name) : nullptr;
}

Element* PathAccessor::ensure_path(const std::string& path) {
  // Without this test a failed lookup would fall back to root below, and the shared none element
  // would be asked to take a child.
  if (&root == &Element::none) return nullptr;
  if (Element* found = get_element(path)) return found;
  const auto slash = path.rfind('/');
  // Each recursion drops the last step until a prefix is found, and the missing steps are added on
  // the way back. With only "a" present, "a/b/c" adds "b" under "a", then "c" under "b".
  Element* parent = slash == std::string::npos || slash == 0 ? &root : ensure_path(path.substr(0, slash));
  if (!parent) return nullptr;
  return parent->add(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool PathAccessor::replace_element(const std::string& path, Element* element) {
  Element* old = get_element(path);
  // An element without a parent has no place to put the replacement in. Both refusals come before
  // ownership of element is taken, so it stays with the caller.
  if (!old || !old->parent) return false;
  // The replaced subtree goes with the hand-back.
  const std::unique_ptr<Element> replaced = old->replace_with(std::unique_ptr<Element>(element));
  return true;
}

bool PathAccessor::delete_elements(const std::string& path) {
  bool deleted = false;
  // The list is separate from the tree, so taking elements out does not disturb the loop. An empty
  // path selects the root, which is skipped when it has no parent.
  for (Element* element : get_elements(path)) {
    if (!element->parent) continue;
    element->detach();
    delete element;
    deleted = true;
  }
  return deleted;
}

}  // namespace Torvex::XML
