/*
 * Answers bus requests by calling a message handler. The constructor forms the subscribed subject
 * with REQUEST_SUFFIX, and handle cuts the same suffix off again to name the reply. Each path
 * through handle sends a single answer: a fault for a wrong document name or a handler error,
 * otherwise an acknowledgement or the response document.
 */
#include "messaging/tessel/message_transport_subscriber.h"

#include "messaging/tessel/multi_client.h"

namespace Torvex::Tessel {

namespace {

constexpr const char* REQUEST_SUFFIX = ".request";

}  // namespace

MessageTransportSubscriber::MessageTransportSubscriber(MultiClient& client_, const std::string& subject_,
                                                       ::Torvex::Message::Handler& handler_)
    : Subscriber(client_, subject_ + REQUEST_SUFFIX), handler(handler_) {}

void MessageTransportSubscriber::handle(Message& request) {
  // The sender may bind the handler's namespace to any prefix.
  request.fix_namespace(handler.ns, handler.prefix);
  XML::Element& body = request.get_body();
  const std::string document_name = handler.prefix + ":" + handler.document;
  // An empty handler.document turns the name check off; with prefix "a" and document "b" the body
  // has to be "a:b-request".
  if (!handler.document.empty() && body.name != document_name + "-request") {
    client.respond(SOAP::Fault::Code::CODE_SENDER, "Bad document name", request);
    return;
  }
  // The shared empty element must never reach a handler that might change it.
  XML::Element empty;
  XML::Element& document = &body == &XML::Element::none ? empty : body;

  XML::Element response(document_name + "-response");
  response.set_attr("xmlns:" + handler.prefix, handler.ns);
  const std::string error = handler.handle_message(document, response);
  if (!error.empty()) {
    client.respond(SOAP::Fault::Code::CODE_SENDER, error, request);
    return;
  }
  if (!handler.complex_response) {
    client.respond(request);
    return;
  }
  // "config.request" less the 8 characters of the suffix leaves "config", so the reply goes out as
  // "config.response".
  const std::string base = subject.substr(0, subject.size() - std::string(REQUEST_SUFFIX).size());
  Message reply(base + ".response", response, false, request.get_id());
  client.send(reply);
}

}  // namespace Torvex::Tessel
