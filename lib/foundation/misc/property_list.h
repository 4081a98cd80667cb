#pragma once

#include <map>
#include <ostream>
#include <string>

namespace Torvex::Misc {

// Named text values (URL query parameters, header parameters, cookies, the
// values a text template is expanded with), kept in byte-wise name order.
// Thread contract: no lock; one thread at a time, or concurrent readers only.
class PropertyList {
public:
  using Map = std::map<std::string, std::string>;

  // Replaces any earlier value of the name.
  void add(const std::string& name, const std::string& value) { properties[name] = value; }
  void add_int(const std::string& name, int value) { add(name, std::to_string(value)); }

  // The value, or null when the name is absent.
  const std::string* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
  std::string get(const std::string& name, const std::string& fallback = "") const;

  bool empty() const { return properties.empty(); }
  size_t size() const { return properties.size(); }
  Map::const_iterator begin() const { return properties.begin(); }
  Map::const_iterator end() const { return properties.end(); }

  // One line per property: prefix, name, separator, value.
  void dump(std::ostream& s, const std::string& prefix, const std::string& separator) const;

  // Expands "$name" references. "$name;" ends a reference before letters,
  // "$$" is a literal dollar and unknown names are left as written.
  std::string interpolate(const std::string& text) const;

  Map properties;
};

std::ostream& operator<<(std::ostream& s, const PropertyList& list);

}  // namespace Torvex::Misc
