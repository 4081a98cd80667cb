/*
 * Builds a fault with a fixed code and reason, to which callers add one header per block.
 */
#include "messaging/soap/must_understand_fault.h"

namespace Torvex::SOAP {

MustUnderstandFault::MustUnderstandFault()
    : Fault(Code::CODE_MUST_UNDERSTAND, "Mandatory header blocks not understood") {}

// For qname "p:Auth", ns_attribute is "xmlns:p"; the caller must keep the two prefixes alike.
void MustUnderstandFault::add_not_understood(const std::string& qname, const std::string& ns_attribute,
                                             const std::string& ns_uri) {
  auto element = std::make_unique<XML::Element>("env:NotUnderstood");
  element->set_attr("qname", qname);
  element->set_attr(ns_attribute, ns_uri);
  add_header(std::move(element));
}

}  // namespace Torvex::SOAP
