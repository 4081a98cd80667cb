/*
 * Binds broker handlers to URLs on the HTTP server, giving each URL handler a share in one gate.
 */
#include "messaging/soap/message_transport.h"

#include <memory>

#include "messaging/soap/message_transport_url_handler.h"

namespace Torvex::SOAP {

MessageTransport::MessageTransport(Web::SimpleHTTPServer& http_server)
    : Transport("soap"), server(http_server), gate(std::make_shared<HandlerGate>()) {}

// The URL handlers' shares keep the gate itself alive after this transport is gone.
MessageTransport::~MessageTransport() { gate->close(); }

void MessageTransport::register_handler(Torvex::Message::Handler& handler, XML::Element& config) {
  server.add_handler(std::make_unique<MessageTransportURLHandler>(config.get_attr("url"), handler, gate));
}

}  // namespace Torvex::SOAP
