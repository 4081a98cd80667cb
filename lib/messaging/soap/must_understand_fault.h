#pragma once

#include <string>

#include "messaging/soap/fault.h"

namespace Torvex::SOAP {

// The fault sent when mandatory header blocks were not understood.
class MustUnderstandFault : public Fault {
public:
  MustUnderstandFault();
  // One "env:NotUnderstood" header per block: its qname, and the namespace
  // declaration (attribute ns_attribute = ns_uri) that gives the qname's
  // prefix its meaning.
  void add_not_understood(const std::string& qname, const std::string& ns_attribute, const std::string& ns_uri);
};

}  // namespace Torvex::SOAP
