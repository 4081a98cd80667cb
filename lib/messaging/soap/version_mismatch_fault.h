#pragma once

#include "messaging/soap/fault.h"

namespace Torvex::SOAP {

// The fault that tells a sender only SOAP 1.2 envelopes are supported.
class VersionMismatchFault : public Fault {
public:
  VersionMismatchFault();
};

}  // namespace Torvex::SOAP
