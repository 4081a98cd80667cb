#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/init/registry.h"
#include "foundation/xml/element.h"
#include "messaging/message/handler.h"
#include "messaging/message/transport.h"

namespace Torvex::Message {

// Creates the control message handlers from configuration and binds each to
// the transports its configuration names.
// Thread contract: register_transport, configure, create_handler and shutdown
// run on the main thread (start-up and clean-up) and take no lock; the
// registry is filled by the start-up sequence before any of them.
class Broker {
public:
  using Registry = Init::Registry<Handler, XML::Element&>;

  Broker() = default;
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void register_transport(std::unique_ptr<Transport> transport);
  // One handler per named child of messages, in document order; failures are
  // logged and skipped.
  void configure(XML::Element& messages);
  // False only when no factory is registered under the element's name or it
  // made no handler.
  bool create_handler(XML::Element& config);
  // Deletes every transport, then every handler.
  void shutdown();

  Registry handler_registry;

  const std::map<std::string, std::list<std::unique_ptr<Transport>>>& get_transports() const { return transports; }
  const std::list<std::unique_ptr<Handler>>& get_handlers() const { return handlers; }

private:
  std::map<std::string, std::list<std::unique_ptr<Transport>>> transports;  // by name in registration order
  std::list<std::unique_ptr<Handler>> handlers;                             // in creation order
};

}  // namespace Torvex::Message
