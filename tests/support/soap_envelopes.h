#pragma once

#include <string>

#include "messaging/soap/namespaces.h"

namespace TestSupport {

// The envelope namespaces as strings, to be joined into test documents.
inline const std::string SOAP11 = Torvex::SOAP::ENVELOPE_11;
inline const std::string SOAP12 = Torvex::SOAP::ENVELOPE_12;

}  // namespace TestSupport
