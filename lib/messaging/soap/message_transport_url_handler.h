#pragma once

#include <memory>
#include <string>

#include "messaging/message/handler.h"
#include "messaging/soap/handler_gate.h"
#include "messaging/soap/url_handler.h"

namespace Torvex::SOAP {

// Passes one request document to one broker handler: the first body element
// must be named prefix:document-request (unless the handler has no
// document), and the reply is prefix:document-response or prefix:ok; an
// error text from the handler becomes a Sender fault with that reason.
//
// Threads: handle_message runs on many HTTP workers at once; the handler
// must allow that. The handler is owned by the broker and reached only
// through `gate`, which its transport closes before the broker deletes it.
class MessageTransportURLHandler : public URLHandler {
public:
  MessageTransportURLHandler(const std::string& pattern, Torvex::Message::Handler& target,
                             std::shared_ptr<HandlerGate> target_gate);

  bool handle_message(Message& request, Message& response, const Web::HTTPMessage& http_request,
                      Web::HTTPMessage& http_response, const SSL::ClientDetails& client) override;

private:
  bool answer(Message& request, Message& response);

  Torvex::Message::Handler& handler;
  const std::shared_ptr<HandlerGate> gate;
};

}  // namespace Torvex::SOAP
