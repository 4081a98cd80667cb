/*
 * Builds a fault with an Upgrade header block that names the SOAP 1.2 envelope as the supported
 * one.
 */
#include "messaging/soap/version_mismatch_fault.h"

#include "messaging/soap/namespaces.h"

namespace Torvex::SOAP {

VersionMismatchFault::VersionMismatchFault() : Fault(Code::CODE_VERSION_MISMATCH, "Version Mismatch") {
  auto upgrade = std::make_unique<XML::Element>("env:Upgrade");
  XML::Element* supported = upgrade->add("env:SupportedEnvelope");
  supported->set_attr("qname", "ns1:Envelope");
  // The qname above is plain attribute text, so its ns1 prefix has to be declared here for a
  // receiver to resolve it.
  supported->set_attr("xmlns:ns1", ENVELOPE_12);
  add_header(std::move(upgrade));
}

}  // namespace Torvex::SOAP
