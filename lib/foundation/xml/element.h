#pragma once

// The document model: configuration, directory and stream files, HTTP header
// sets, SOAP and bus messages are all trees of elements.
//
// Threads: no locks. One thread changes a tree at a time; several may read it
// while nobody changes it. Element::none is shared by every thread, read only.
// Read marks (track_reads) are atomic: readers on any threads may set them
// while another thread collects the unread ones.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Torvex::XML {

class Element {
public:
  // An element, or one attribute of it, that no reader looked at.
  struct Unread {
    const Element* element;
    std::string attr;  // empty for the element itself
  };

  std::string name;  // empty for a text node
  std::string content;
  std::map<std::string, std::string> attrs;
  std::list<Element*> children;  // owned
  Element* parent = nullptr;     // not owned
  int32_t line = 0;              // start-tag line when parsed, else 0

  // Returned by every lookup that finds nothing; test results by address.
  // Never modify it.
  static Element none;

  Element() = default;
  explicit Element(const std::string& name_) : name(name_) {}
  Element(const std::string& name_, const std::string& content_) : name(name_), content(content_) {}
  // Deletes the subtree; does not unlink from the parent (detach first).
  ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // Takes ownership of child.
  Element* add(Element* child);
  Element* add(const std::string& name);
  Element* add(const std::string& name, const std::string& content);
  Element* make_child(const std::string& name);

  Element& get_child(uint32_t n);
  Element& get_child(const std::string& name, int n = 0);
  std::list<Element*> get_children(const std::string& name);
  Element& get_descendant(const std::string& name);
  const Element& get_child(uint32_t n) const { return const_cast<Element*>(this)->get_child(n); }
  const Element& get_child(const std::string& child_name, int n = 0) const {
    return const_cast<Element*>(this)->get_child(child_name, n);
  }
  const Element& get_descendant(const std::string& wanted) const {
    return const_cast<Element*>(this)->get_descendant(wanted);
  }
  std::list<Element*> get_descendants(const std::string& name, const std::string& prune = "");

  bool has_attr(const std::string& attr) const;
  std::string get_attr(const std::string& attr, const std::string& def = "") const;
  bool get_attr_bool(const std::string& attr, bool def = false) const;
  int get_attr_int(const std::string& attr, int def = 0) const;
  uint64_t get_attr_int64(const std::string& attr, uint64_t def = 0) const;
  uint64_t get_attr_hex(const std::string& attr, uint64_t def = 0) const;
  int get_attr_hex32(const std::string& attr, int def = 0) const;
  double get_attr_real(const std::string& attr, double def = 0.0) const;
  void set_attr(const std::string& attr, const std::string& value);
  void set_attr_bool(const std::string& attr, bool value);
  void set_attr_int(const std::string& attr, int value);
  void set_attr_int64(const std::string& attr, uint64_t value);
  void set_attr_hex(const std::string& attr, uint64_t value);
  void set_attr_hex32(const std::string& attr, int value);
  void set_attr_real(const std::string& attr, double value);
  Element* remove_attr(const std::string& attr);

  std::string get_content() const;
  std::string get_deep_content() const;

  // The caller owns this element afterwards.
  void detach();
  // other takes this element's place under its parent, and this element,
  // detached, is handed back. Without a parent nothing changes and other is
  // handed back instead: either way the caller gets what is left over.
  [[nodiscard]] std::unique_ptr<Element> replace_with(std::unique_ptr<Element> other);
  void clear_children();
  void remove_children(const std::string& name);
  // Renames by name_map; a name mapped to "" deletes that subtree. Returns
  // false when this element itself is to go (the caller deletes it).
  bool translate(const std::map<std::string, std::string>& name_map);
  void optimise();
  void copy_to(Element& dest) const;
  void merge(const Element& source);
  std::string get_path() const;

  // From here on every lookup, attribute and content accessor marks what it
  // looked at in this subtree; a copy (copy_to) marks the original's, so a
  // plug-in reading its own copy counts. Restarts the marks.
  void track_reads();
  // Elements that no reader looked at, neither them nor anything below
  // (their subtrees not listed again), and attributes never asked for, in
  // document order; text nodes, elements added after track_reads and the
  // root itself do not count.
  std::vector<Unread> unread() const;

  // Parse text and append its document element; none when it fails.
  Element& add_parsed(const std::string& text, std::ostream& serr, int flags = 0);
  // Parse text and merge it in when its root has this element's name.
  bool merge_parsed(const std::string& text, std::ostream& serr, int flags = 0);

  static std::string escape(const std::string& text, bool escape_quotes = false);
  void write_attrs(std::ostream& os) const;
  void write_start(std::ostream& os) const;
  std::string start_to_string() const;
  void write_end(std::ostream& os) const;
  std::string end_to_string() const;
  void write_to(std::ostream& os, int indent) const;
  void write_to(std::ostream& os, bool with_declaration) const;
  std::string to_string(bool with_declaration = false) const;

private:
  // The attribute names are fixed when tracking starts, so the map itself
  // is never changed while readers set its flags.
  struct ReadMarks {
    std::atomic<bool> element{false};
    std::map<std::string, std::atomic<bool>, std::less<>> attrs;
  };
  std::shared_ptr<ReadMarks> marks;  // null while not tracked

  void mark_read() const;
  void mark_read(const std::string& attr) const;
  // True when a reader looked at this element or anything below it: an
  // element read only through its children (a handler named by its element)
  // is in use.
  bool subtree_read() const;
  void collect_unread(std::vector<Unread>& list, bool is_root) const;
};

std::ostream& operator<<(std::ostream& os, const Element& element);

}  // namespace Torvex::XML
