/*
 * Parses XML text into an element tree for tests, recording a gtest failure when no root results.
 */
#include "support/xml_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/xml/parse_failed.h"
#include "foundation/xml/parser.h"

namespace TestSupport {

std::unique_ptr<Torvex::XML::Element> parse_xml(const std::string& text, int flags) {
  std::ostringstream errors;
  Torvex::XML::Parser parser(errors, flags);
  try {
    parser.read_from(text);
  } catch (const Torvex::XML::ParseFailed&) {
  }
  std::unique_ptr<Torvex::XML::Element> root(parser.detach_root());
  if (!root) {
    ADD_FAILURE() << "XML does not parse: " << errors.str() << "\n" << text;
    // ADD_FAILURE does not leave the function, so the test runs on and needs a non-null root.
    root = std::make_unique<Torvex::XML::Element>();
  }
  return root;
}

}  // namespace TestSupport
