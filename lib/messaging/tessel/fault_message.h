#pragma once

#include <ostream>
#include <string>

#include "messaging/soap/fault.h"
#include "messaging/tessel/message.h"

namespace Torvex::Tessel {

// The negative reply: subject "tessel.fault", a SOAP 1.2 fault as its body,
// ref the id of the request it answers.
// Threads: as Message.
class FaultMessage : public Message {
public:
  FaultMessage(const std::string& ref, SOAP::Fault::Code code, const std::string& reason);
  // Reads a received reply; one that is not a fault gives CODE_UNKNOWN and
  // an empty reason.
  explicit FaultMessage(Message& received);

  // Null when the message holds no "env:Fault".
  SOAP::Fault* get_fault();

  SOAP::Fault::Code code = SOAP::Fault::Code::CODE_UNKNOWN;
  std::string reason;  // the English one
};

// "SOAP Fault: <reason> (<code text>)"
std::ostream& operator<<(std::ostream& s, const FaultMessage& message);

}  // namespace Torvex::Tessel
