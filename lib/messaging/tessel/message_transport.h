#pragma once

#include <memory>
#include <vector>

#include "messaging/message/transport.h"

namespace Torvex::Tessel {

class MultiClient;
class MessageTransportSubscriber;

// The "tessel" transport of the message broker: every handler bound to it
// is served on the bus under "<subject>.request", subject being the
// "subject" attribute of the handler's "tessel" element.
// Threads: register_handler and the destructor on the main thread. The
// destructor leaves every subject on the bus and returns only once no
// delivery to a handler is running, so the broker may delete the handlers
// right after it.
class MessageTransport : public ::Torvex::Message::Transport {
public:
  // Shares the client: it stays usable until the subscriptions are left.
  explicit MessageTransport(std::shared_ptr<MultiClient> client);
  ~MessageTransport() override;

  // Subscribes, waiting for the bus's answer to the join (or its time-out).
  void register_handler(::Torvex::Message::Handler& handler, XML::Element& config) override;

private:
  std::shared_ptr<MultiClient> client;
  // Owned by the client, which deletes each once it is disconnected.
  std::vector<MessageTransportSubscriber*> subscribers;
};

}  // namespace Torvex::Tessel
