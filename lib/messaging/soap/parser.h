#pragma once

#include <cstddef>
#include <ostream>

#include "foundation/xml/parser.h"

namespace Torvex::SOAP {

// An XML parser that names every element and attribute of either SOAP
// envelope namespace with the prefix "env", whatever prefix the sender used,
// and folds single text children into their element. Callers may fix further
// namespaces before parsing. Received text longer than max_length is refused
// unparsed; nesting is bounded by the XML parser's depth limit.
// Threads: one thread at a time, as the XML parser.
class Parser : public XML::Parser {
public:
  // Enough for any control document or bus frame.
  static constexpr std::size_t DEFAULT_MAX_LENGTH = 16u << 20;

  explicit Parser(std::ostream& serr);

  std::ostream& error_stream() { return serr; }
  std::size_t get_max_length() const { return max_length; }
  void set_max_length(std::size_t length) { max_length = length; }

private:
  std::ostream& serr;
  std::size_t max_length = DEFAULT_MAX_LENGTH;
};

}  // namespace Torvex::SOAP
