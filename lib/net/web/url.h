#pragma once

#include <ostream>
#include <string>

#include "foundation/misc/property_list.h"
#include "foundation/xml/element.h"

namespace Torvex::Web {

// A URL or request target, kept as the text it was given; nothing is parsed
// or normalised until asked. A plain value; operations touch no shared state.
class URL {
public:
  std::string text;

  URL() = default;
  URL(const std::string& text_) : text(text_) {}
  URL(const char* text_) : text(text_) {}
  // Builds the text from a "url" element as split() makes it.
  explicit URL(const XML::Element& xml);

  const std::string& str() const { return text; }

  // Fills xml (renamed "url") with children scheme, user, password, host,
  // port, path, query and fragment, each only when found, undecoded.
  // false only for a text ending right after "scheme://".
  bool split(XML::Element& xml) const;
  std::string get_path() const;
  std::string get_query() const;
  std::string get_fragment() const;
  // Decodes a non-empty query into props ('+' as space); false otherwise,
  // leaving props alone.
  bool get_query(Misc::PropertyList& props) const;

  static std::string encode(const std::string& text, bool space_as_plus);
  // Any text decodes; the result may hold NUL or "..": check ids made from
  // it with is_safe_id().
  static std::string decode(const std::string& text, bool plus_as_space);
  static std::string encode_query(const Misc::PropertyList& props, bool space_as_plus);
  // Last occurrence of a name wins; names are not decoded.
  static void decode_query(const std::string& text, Misc::PropertyList& props, bool plus_as_space);

  // Whether a decoded asset id or path may be used to look something up:
  // no NUL or other control byte, and no ".." path segment.
  static bool is_safe_id(const std::string& decoded);

private:
  std::string get_part(const char* name) const;
};

std::ostream& operator<<(std::ostream& os, const URL& url);

}  // namespace Torvex::Web
