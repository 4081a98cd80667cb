#include "messaging/message/broker.h"

#include <vector>

#include "foundation/log/stream.h"

namespace Torvex::Message {

Broker::~Broker() { shutdown(); }

void Broker::register_transport(Transport* transport) {
  if (!transport) return;
  transports[transport->name].push_back(transport);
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
  Handler* handler = handler_registry.create(config.name, config);
  if (!handler) return false;
  handlers.push_back(handler);

  for (XML::Element* child : config.children) {
    if (child->name.empty()) continue;
    bool bound = false;
    auto it = transports.find(child->name);
    if (it != transports.end()) {
      for (Transport* transport : it->second) {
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
  for (auto& [name, list] : transports)
    for (Transport* transport : list) delete transport;
  transports.clear();
  for (Handler* handler : handlers) delete handler;
  handlers.clear();
}

}  // namespace Torvex::Message
