/*
 * Connects broker handlers to the bus by attaching one subscriber per handler to the shared
 * client. The client owns the subscribers, while this object remembers them so that its destructor
 * can detach them.
 */
#include "messaging/tessel/message_transport.h"

#include "messaging/tessel/message_transport_subscriber.h"
#include "messaging/tessel/multi_client.h"

namespace Torvex::Tessel {

MessageTransport::MessageTransport(std::shared_ptr<MultiClient> client_)
    : ::Torvex::Message::Transport("tessel"), client(std::move(client_)) {}

MessageTransport::~MessageTransport() {
  // The client is shared and may live on after this transport, so its subscribers must be
  // disconnected here.
  for (MessageTransportSubscriber* subscriber : subscribers) client->disconnect(*subscriber);
  subscribers.clear();
}

void MessageTransport::register_handler(::Torvex::Message::Handler& handler, XML::Element& config) {
  auto subscriber = std::make_unique<MessageTransportSubscriber>(*client, config.get_attr("subject"), handler);
  // The plain pointer is taken before the move below, which empties subscriber.
  MessageTransportSubscriber* attached = subscriber.get();
  client->attach(std::move(subscriber));
  subscribers.push_back(attached);
}

}  // namespace Torvex::Tessel
