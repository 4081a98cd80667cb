#pragma once

#include <istream>
#include <list>
#include <ostream>
#include <string>

#include "foundation/misc/property_list.h"
#include "foundation/xml/element.h"

namespace Torvex::Web {

// A header block: one child of `xml` per header line, in order, duplicates
// kept. Names read from a stream are lower case; names put by code keep
// their spelling, and lookup is exact.
// Threads: one thread at a time; no locks.
class MIMEHeaders {
public:
  // More header lines than this make a read fail: a peer must not be able
  // to grow a block without bound.
  static constexpr size_t default_max_headers = 256;

  XML::Element xml{"headers"};
  size_t max_headers = default_max_headers;
  // Set when a read failed on a limit (too many lines, a line or a folded
  // value too long) rather than on the end of the stream.
  bool over_limit = false;

  MIMEHeaders() = default;
  MIMEHeaders(const MIMEHeaders& other);
  MIMEHeaders& operator=(const MIMEHeaders& other);

  // Appends a header. CR, LF and NUL are dropped from name and value, so
  // that outside text cannot start a header or a response of its own.
  void put(const std::string& name, const std::string& value);
  // The first header of exactly that name; "" when none.
  std::string get(const std::string& name) const;
  // Every value of the name, split at commas, trimmed, empty pieces dropped.
  std::list<std::string> get_all_splitting(const std::string& name) const;
  // Appends the current UTC time in the HTTP date form.
  void put_date(const std::string& name);
  size_t count() const { return xml.children.size(); }

  // "main; a=1; flag" -> value "main", {a: "1", flag: "1"}.
  static Misc::PropertyList split_parameters(std::string& value);
  // One header line (LF, CR or CR LF ended) appended to line; false at the
  // end of the stream or at a line of 8000 characters or more (then
  // *too_long, when given, is set).
  static bool getline(std::istream& is, std::string& line, bool* too_long = nullptr);

  // Empties the block, then reads lines up to the blank line.
  bool read(std::istream& is);
  // Reads lines up to the blank line, adding to what is held.
  bool read_more(std::istream& is);
  // Writes every header (long values folded) and the blank line.
  bool write(std::ostream& os) const;
};

std::ostream& operator<<(std::ostream& os, const MIMEHeaders& headers);
std::istream& operator>>(std::istream& is, MIMEHeaders& headers);

}  // namespace Torvex::Web
