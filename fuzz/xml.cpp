// The XML parser under each set of flags the server reads documents with,
// and the writer: what parses writes out as a document that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/xml/element.h"
#include "foundation/xml/parse_failed.h"
#include "foundation/xml/parser.h"

namespace {

using Torvex::XML::Parser;

bool parses(const std::string& text, int flags, std::string* written) {
  std::ostringstream errors;
  Parser parser(errors, flags);
  // Deep enough to take real documents, shallow enough to stay fast.
  parser.set_max_depth(64);
  try {
    parser.read_from(text);
  } catch (const Torvex::XML::ParseFailed&) {
    return false;
  }
  // A stray end tag alone reads without a document element, which the
  // callers refuse.
  const Torvex::XML::Element& root = parser.get_root();
  if (&root == &Torvex::XML::Element::none) return false;
  if (written) *written = root.to_string(true);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  constexpr int flag_sets[] = {
      0,
      Parser::FLAG_OPTIMISE,
      Parser::FLAG_OPTIMISE | Parser::FLAG_KEEP_WHITESPACE,
      Parser::FLAG_TRANSLATE_NAMESPACES,
      Parser::FLAG_LENIENT | Parser::FLAG_TRANSLATE_NAMESPACES,
  };
  for (int flags : flag_sets) {
    std::string written;
    if (!parses(text, flags, &written)) continue;
    // Namespaces translated to prefixes the writer does not declare need
    // not read again; the plain forms must.
    if (!(flags & Parser::FLAG_TRANSLATE_NAMESPACES) && !parses(written, flags, nullptr)) std::abort();
  }
  return 0;
}
