#pragma once

#include <memory>
#include <string>

#include "foundation/xml/element.h"
#include "foundation/xml/parser.h"

namespace TestSupport {

// An element tree parsed from XML text; fails the running test (and returns
// an empty element) when the text does not parse. flags are the parser's;
// the server reads its configuration with whitespace kept as well.
std::unique_ptr<Torvex::XML::Element> parse_xml(const std::string& text,
                                                int flags = Torvex::XML::Parser::FLAG_OPTIMISE);

}  // namespace TestSupport
