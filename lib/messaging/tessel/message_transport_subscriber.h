#pragma once

#include <string>

#include "messaging/message/handler.h"
#include "messaging/tessel/subscriber.h"

namespace Torvex::Tessel {

// Serves one control-message handler on the bus: subscribed to
// "<subject>.request", it answers every request once, with a fault, a
// "tessel.ok" or, for a handler with a complex response, a
// "<subject>.response" message carrying the response document, whose ref is
// the request's id.
// Threads: handle on the bus workers, several at once; the handler guards
// its own state.
class MessageTransportSubscriber : public Subscriber {
public:
  MessageTransportSubscriber(MultiClient& client, const std::string& subject, ::Torvex::Message::Handler& handler);

  void handle(Message& request) override;

private:
  ::Torvex::Message::Handler& handler;
};

}  // namespace Torvex::Tessel
