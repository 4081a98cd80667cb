/*
 * Builds negative replies to send and reads received ones back into a code and a reason. Either
 * way the inherited soap pointer holds a SOAP::Fault, which get_fault recovers by its dynamic
 * type.
 */
#include "messaging/tessel/fault_message.h"

#include "foundation/log/stream.h"
#include "messaging/soap/parser.h"

namespace Torvex::Tessel {

FaultMessage::FaultMessage(const std::string& ref, SOAP::Fault::Code fault_code, const std::string& fault_reason)
    : Message("tessel.fault", std::make_unique<SOAP::Fault>(fault_code, fault_reason), false, ref),
      code(fault_code),
      reason(fault_reason) {}

FaultMessage::FaultMessage(Message& received) {
  Log::Error log;
  SOAP::Parser parser(log);
  // So that the routing block reads as on any other bus message.
  parser.fix_namespace(NAMESPACE, "x");
  // The received text is parsed again as a Fault of its own, so received keeps its own parsed
  // form. This message's text stays empty and is generated from the fault when asked for.
  auto fault = std::make_unique<SOAP::Fault>(received.get_text(), parser);
  code = fault->get_code();
  reason = fault->get_reason("en");
  soap = std::move(fault);
}

SOAP::Fault* FaultMessage::get_fault() {
  // The cast fails after set_text, because get_soap then parses into a plain SOAP::Message.
  auto* fault = dynamic_cast<SOAP::Fault*>(get_soap());
  if (!fault || &fault->get_body("env:Fault") == &XML::Element::none) return nullptr;
  return fault;
}

std::ostream& operator<<(std::ostream& s, const FaultMessage& message) {
  return s << "SOAP Fault: " << message.reason << " (" << SOAP::Fault::get_code_text(message.code) << ")";
}

}  // namespace Torvex::Tessel
