#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/message/broker.h"
#include "messaging/tessel/bus_interface.h"
#include "support/bus_server.h"

namespace TestSupport {

// A test bus server and a bus interface connected to it, published on the
// server object as the SOAP controller publishes its own, for the
// bus-backed providers and filters. Withdrawn and shut down when the object
// goes.
class PublishedBus {
public:
  enum class Kind { CONNECTED, NO_HOST };

  explicit PublishedBus(Kind kind = Kind::CONNECTED, double reply_timeout = 5);
  ~PublishedBus();
  PublishedBus(const PublishedBus&) = delete;
  PublishedBus& operator=(const PublishedBus&) = delete;

  // What a service sends back for a request; "" sends nothing.
  using Reply = std::function<std::string(Torvex::Tessel::Message& request)>;

  // Answers every request on subject (a pattern) with what reply makes of
  // it, and records the request.
  void answer(const std::string& subject, Reply reply);
  // The text of the last request answer saw; "" before the first.
  std::string last_request();
  // A reply with subject and the document body_xml, to the request.
  static Reply with(const std::string& subject, const std::string& body_xml);

  BusServer server;
  Torvex::Message::Broker broker;
  std::shared_ptr<Torvex::Tessel::BusInterface> bus;

private:
  std::mutex mutex;
  std::string last;
};

}  // namespace TestSupport
