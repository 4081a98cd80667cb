#pragma once

#include <memory>
#include <string>

#include "foundation/xml/element.h"

namespace TestSupport {

// An element tree parsed from XML text; fails the running test (and returns
// an empty element) when the text does not parse.
std::unique_ptr<Torvex::XML::Element> parse_xml(const std::string& text);

}  // namespace TestSupport
