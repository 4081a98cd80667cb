#pragma once

#include <memory>

#include "messaging/message/transport.h"
#include "messaging/soap/handler_gate.h"
#include "net/web/simple_http_server.h"

namespace Torvex::SOAP {

// The "soap" transport: binding a handler adds one URL handler for it to
// the SOAP HTTP server, under the "url" attribute of the binding element.
//
// Threads: register_handler on the main thread at start-up (it waits for
// requests in progress on the server). The destructor closes the gate of
// every URL handler it made, waiting for calls in progress, so that the
// broker may delete the handlers right afterwards. The server must outlive
// every register_handler call.
class MessageTransport : public Torvex::Message::Transport {
public:
  explicit MessageTransport(Web::SimpleHTTPServer& http_server);
  ~MessageTransport() override;

  void register_handler(Torvex::Message::Handler& handler, XML::Element& config) override;

private:
  Web::SimpleHTTPServer& server;  // owned by the HTTP transport server
  const std::shared_ptr<HandlerGate> gate;
};

}  // namespace Torvex::SOAP
