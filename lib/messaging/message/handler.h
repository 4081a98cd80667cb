#pragma once

#include <string>

#include "foundation/xml/element.h"

namespace Torvex::Message {

// One control operation, reachable through any transport it is bound to.
// Thread contract: the fields are set by the constructor and never change;
// handle_message runs on several transport worker threads at once without
// any lock of the broker, so each handler guards its own shared state.
class Handler {
public:
  const std::string name;       // factory (configuration element) name
  const std::string document;   // request is prefix:document-request; "" skips the check
  const bool complex_response;  // reply is prefix:document-response, else prefix:ok
  const std::string prefix;
  const std::string ns;

  Handler(const std::string& name_, const std::string& document_, bool complex_response_, const std::string& prefix_,
          const std::string& ns_)
      : name(name_), document(document_), complex_response(complex_response_), prefix(prefix_), ns(ns_) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // request is the body element; response is the reply element the transport
  // made, already carrying xmlns:prefix. Returns "" on success, otherwise the
  // reason of the Sender fault the requester gets.
  virtual std::string handle_message(XML::Element& request, XML::Element& response) = 0;
};

}  // namespace Torvex::Message
