/*
 * Carries a SOAP request to a broker handler and its reply back. handle_message enters the gate
 * and runs answer inside it, which checks the document name, calls the handler and fills the
 * response with either a reply or a fault.
 */
#include "messaging/soap/message_transport_url_handler.h"

#include <utility>

namespace Torvex::SOAP {

MessageTransportURLHandler::MessageTransportURLHandler(const std::string& pattern, Torvex::Message::Handler& target,
                                                       std::shared_ptr<HandlerGate> target_gate)
    : URLHandler(pattern), handler(target), gate(std::move(target_gate)) {
  namespaces[handler.ns] = handler.prefix;
}

bool MessageTransportURLHandler::handle_message(Message& request, Message& response, const Web::HTTPMessage&,
                                                Web::HTTPMessage&, const SSL::ClientDetails&) {
  bool answered = false;
  // pass tells only whether answer ran; answered holds its result, so a fault made inside is not
  // mistaken for a closed gate.
  if (gate->pass([&] { answered = answer(request, response); })) return answered;
  return generate_fault(response, Fault::Code::CODE_RECEIVER, "Service shutting down");
}

bool MessageTransportURLHandler::answer(Message& request, Message& response) {
  XML::Element& body = request.get_body();
  const std::string& prefix = handler.prefix;
  // With prefix "p" and document "status", the body must be named "p:status-request".
  if (!handler.document.empty() && body.name != prefix + ":" + handler.document + "-request")
    return generate_fault(response, Fault::Code::CODE_SENDER, "Bad document name");

  auto reply = std::make_unique<XML::Element>(handler.complex_response ? prefix + ":" + handler.document + "-response"
                                                                       : prefix + ":ok");
  reply->set_attr("xmlns:" + prefix, handler.ns);
  const std::string error = handler.handle_message(body, *reply);
  // The unfinished reply is dropped here, so the response carries only the fault.
  if (!error.empty()) return generate_fault(response, Fault::Code::CODE_SENDER, error);
  response.add_body(std::move(reply));
  return true;
}

}  // namespace Torvex::SOAP
