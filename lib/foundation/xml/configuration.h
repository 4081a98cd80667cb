#pragma once

// One XML document read from the first candidate file that opens (or from
// text), queried and edited by path exactly as PathAccessor does.
//
// Threads: no lock. Any number of threads may query at once, and unread()
// may run alongside them; read, reload, replace_root, track_reads, write and
// every edit need the object to themselves.

#include <cstdint>
#include <iostream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "foundation/xml/element.h"
#include "foundation/xml/parser.h"
#include "foundation/xml/path_accessor.h"

namespace Torvex::XML {

class Configuration {
public:
  // Candidate file names, most preferred first; write() uses the first.
  std::list<std::string> filenames;

  explicit Configuration(std::ostream& serr = std::cerr,
                         int parser_flags = Parser::FLAG_OPTIMISE | Parser::FLAG_KEEP_WHITESPACE);
  Configuration(const std::string& filename, std::ostream& serr, int parser_flags = Parser::FLAG_OPTIMISE);
  Configuration(const std::list<std::string>& filenames, std::ostream& serr, int parser_flags = Parser::FLAG_OPTIMISE);

  // An empty root_name accepts any root. A document with the wrong root is
  // kept (and false returned); one that fails to parse leaves the previous
  // document in place.
  bool read(const std::string& root_name = "");
  // Why the last read opened no candidate (the errno of the last one tried);
  // 0 when one opened, whatever its content.
  int open_error() const { return last_open_error; }
  enum class Content { GOOD, BAD_XML, BAD_ROOT };
  // What the last read or read_text found in the document it opened; GOOD
  // also when it opened none.
  Content content() const { return last_content; }
  bool read_text(const std::string& text, const std::string& root_name = "");
  bool reload();
  Element* replace_root(const std::string& name);
  // Element::none while no document is held.
  Element& get_root() const { return parser.get_root(); }

  std::list<Element*> get_elements(const std::string& path) const { return paths().get_elements(path); }
  Element* get_element(const std::string& path) const { return paths().get_element(path); }
  std::string get_value(const std::string& path, const std::string& def = "") const {
    return paths().get_value(path, def);
  }
  bool get_value_bool(const std::string& path, bool def = false) const { return paths().get_value_bool(path, def); }
  int get_value_int(const std::string& path, int def = 0) const { return paths().get_value_int(path, def); }
  unsigned int get_value_hex(const std::string& path, unsigned int def = 0) const {
    return paths().get_value_hex(path, def);
  }
  uint64_t get_value_int64(const std::string& path, uint64_t def = 0) const {
    return paths().get_value_int64(path, def);
  }
  uint64_t get_value_hex64(const std::string& path, uint64_t def = 0) const {
    return paths().get_value_hex64(path, def);
  }
  double get_value_real(const std::string& path, double def = 0.0) const { return paths().get_value_real(path, def); }

  bool set_value(const std::string& path, const std::string& value) { return paths().set_value(path, value); }
  bool set_value_bool(const std::string& path, bool value) { return paths().set_value_bool(path, value); }
  bool set_value_int(const std::string& path, int value) { return paths().set_value_int(path, value); }
  bool set_value_hex(const std::string& path, int value) { return paths().set_value_hex(path, value); }
  bool set_value_int64(const std::string& path, uint64_t value) { return paths().set_value_int64(path, value); }
  bool set_value_hex64(const std::string& path, uint64_t value) { return paths().set_value_hex64(path, value); }
  bool set_value_real(const std::string& path, double value) { return paths().set_value_real(path, value); }

  bool add_element(const std::string& path, Element* element) { return paths().add_element(path, element); }
  Element* add_element(const std::string& path, const std::string& name) { return paths().add_element(path, name); }
  Element* ensure_path(const std::string& path) { return paths().ensure_path(path); }
  bool replace_element(const std::string& path, Element* element) { return paths().replace_element(path, element); }
  bool delete_elements(const std::string& path) { return paths().delete_elements(path); }

  // The content of every element the path selects, in document order.
  std::list<std::string> get_values(const std::string& path) const;
  // attribute value -> content for the selected elements carrying attr_name;
  // the later of two equal keys wins.
  std::map<std::string, std::string> get_map(const std::string& path, const std::string& attr_name) const;

  // Marks what readers look at from here on (Element::track_reads), so that
  // unread() can name settings nobody uses, such as a misspelt name.
  void track_reads() { get_root().track_reads(); }
  std::vector<Element::Unread> unread() const { return get_root().unread(); }
  // Writes one line to out for each element and attribute that nothing has
  // read since track_reads, `where` naming the file ("configuration",
  // "stream file /srv/streams/a.xml"):
  //   Warning: <where> line 12: attribute bogus of <udp> (/outputs/udp) is
  //   not used by any part of the server
  // Values are left out: a misspelt attribute may hold a password.
  void report_unread(std::ostream& out, const std::string& where) const;

  // Replaces the first candidate file; until the final rename it keeps the
  // old document, never a partly written one.
  bool write();

private:
  mutable Parser parser;  // holds the document
  std::ostream& serr;
  int flags;
  int last_open_error = 0;
  Content last_content = Content::GOOD;

  PathAccessor paths() const { return PathAccessor(parser.get_root()); }
  bool load(std::istream& in, const std::string& root_name, const char* source);
};

}  // namespace Torvex::XML
