#pragma once

#include <string>

#include "foundation/xml/element.h"

namespace Torvex::Message {

class Handler;

// One way for requests to reach handlers ("soap", "tessel").
// Thread contract: register_handler runs on the main thread at start-up.
// A transport's destructor must leave none of its threads able to reach a
// handler afterwards, since the broker deletes the handlers right after the
// transports.
class Transport {
public:
  const std::string name;

  explicit Transport(const std::string& name_) : name(name_) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // config is the child of the handler's element that named this transport;
  // the handler stays owned by the broker.
  virtual void register_handler(Handler& handler, XML::Element& config) = 0;
};

}  // namespace Torvex::Message
