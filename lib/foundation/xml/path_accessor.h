#pragma once

// Reads and edits an element tree through paths such as "log/@level" or
// "daemon/pid[2]/@file": steps separated by "/", an optional 1-based index
// per step, and a last "@name" selecting an attribute. Typed getters return
// their default for a missing or empty value.
//
// Threads: no lock. Getters only read the tree; setters and edits change it
// and must not run while another thread uses the same tree.

#include <cstdint>
#include <list>
#include <string>

#include "foundation/xml/element.h"

namespace Torvex::XML {

class PathAccessor {
public:
  // root may be Element::none, in which case nothing is ever found.
  explicit PathAccessor(Element& root_) : root(root_) {}

  std::list<Element*> get_elements(const std::string& path) const;
  Element* get_element(const std::string& path) const;

  std::string get_value(const std::string& path, const std::string& def = "") const;
  bool get_value_bool(const std::string& path, bool def = false) const;
  int get_value_int(const std::string& path, int def = 0) const;
  unsigned int get_value_hex(const std::string& path, unsigned int def = 0) const;
  uint64_t get_value_int64(const std::string& path, uint64_t def = 0) const;
  uint64_t get_value_hex64(const std::string& path, uint64_t def = 0) const;
  double get_value_real(const std::string& path, double def = 0.0) const;

  // Setters never create elements: false when the element is missing.
  bool set_value(const std::string& path, const std::string& value);
  bool set_value_bool(const std::string& path, bool value);
  bool set_value_int(const std::string& path, int value);
  bool set_value_hex(const std::string& path, int value);
  bool set_value_int64(const std::string& path, uint64_t value);
  bool set_value_hex64(const std::string& path, uint64_t value);
  bool set_value_real(const std::string& path, double value);

  // The tree owns element on success; on failure the caller keeps it.
  bool add_element(const std::string& path, Element* element);
  Element* add_element(const std::string& path, const std::string& name);
  // Creates missing steps, taking their text literally as names. Null when
  // the root is Element::none, which must never change.
  Element* ensure_path(const std::string& path);
  bool replace_element(const std::string& path, Element* element);
  bool delete_elements(const std::string& path);

private:
  Element& root;
};

}  // namespace Torvex::XML
