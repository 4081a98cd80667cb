/*
 * Looks up named text values and expands references to them in a text. get and interpolate go
 * through find, so both tell an absent name from an empty value.
 */
#include "foundation/misc/property_list.h"

namespace Torvex::Misc {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The pointer refers into the map: a later add of the same name changes what it shows.
const std::string* PropertyList::find(const std::string& name) const {
  auto it = properties.find(name);
  return it == properties.end() ? nullptr : &it->second;
}

std::string PropertyList::get(const std::string& name, const std::string& fallback) const {
  const std::string* value = find(name);
  return value ? *value : fallback;
}

void PropertyList::dump(std::ostream& s, const std::string& prefix, const std::string& separator) const {
  for (const auto& [name, value] : properties) s << prefix << name << separator << value << '\n';
}

std::ostream& operator<<(std::ostream& s, const PropertyList& list) {
  list.dump(s, "    ", " = ");
  return s;
}

std::string PropertyList::interpolate(const std::string& text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    ++i;
    // One pass per reference; "$a$b" chains straight into the next one.
    for (;;) {
      size_t start = i;
      while (i < n && name_char(text[i])) ++i;
      std::string name = text.substr(start, i - start);
      bool terminated = i < n;
      // The character that ends a name is consumed here, so each branch below has to write it or
      // drop it.
      char term = terminated ? text[i++] : 0;
      if (name.empty()) {
        if (!terminated || term == '$') {
          out += '$';
        } else if (term == ';') {
          out += ';';
        } else {
          out += '$';
          out += term;
        }
        break;
      }
      if (const std::string* value = find(name)) {
        // Inserted values are not expanded again, so a value holding a dollar cannot recurse.
        out += *value;
      } else {
        out += '$';
        out += name;
        if (term == ';') out += ';';
      }
      if (!terminated || term == ';') break;
      // This dollar already opens the next reference: with a=1 and b=2, "$a$b" gives 12.
      if (term == '$') continue;
      out += term;
      break;
    }
  }
  return out;
}

}  // namespace Torvex::Misc
