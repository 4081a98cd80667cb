#include "messaging/message/broker.h"

#include <vector>

#include "foundation/log/stream.h"

namespace Torvex::Message {

Broker::~Broker() { shutdown(); }

void Broker::register_transport(std::unique_ptr<Transport> transport) {
  if (!transport) return;
  std::list<std::unique_ptr<Transport>>& named = transports[transport->name];
  named.push_back(std::move(transport));
}

void Broker::configure(XML::Element& messages) {
  // A handler's factory may edit its element; walk a snapshot.
  std::vector<XML::Element*> children(messages.children.begin(), messages.children.end());
  for (XML::Element* child : children) {
    if (child->name.empty()) continue;
    if (!create_handler(*child)) {
      Log::Error log;
      // The element text ends with its own newline.
      log << "Failed to create message handler from XML:\n" << *child;
    }
  }
}

bool Broker::create_handler(XML::Element& config) {
  std::unique_ptr<Handler> made = handler_registry.create(config.name, config);
  if (!made) return false;
  Handler* handler = made.get();
  handlers.push_back(std::move(made));

  for (XML::Element* child : config.children) {
    if (child->name.empty()) continue;
    bool bound = false;
    auto it = transports.find(child->name);
    if (it != transports.end()) {
      for (const std::unique_ptr<Transport>& transport : it->second) {
        transport->register_handler(*handler, *child);
        bound = true;
      }
    }
    if (!bound) {
      Log::Error log;
      log << "No matching message transport: " << child->name << std::endl;
    }
  }
  return true;
}

void Broker::shutdown() {
  // Transports first: once they are gone no request can reach a handler.
  // One at a time in list order, so that destructors run in a known order.
  for (auto& [name, list] : transports)
    while (!list.empty()) list.pop_front();
  transports.clear();
  while (!handlers.empty()) handlers.pop_front();
}

}  // namespace Torvex::Message
