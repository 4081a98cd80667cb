#pragma once

#include <memory>

#include "foundation/xml/element.h"
#include "messaging/message/broker.h"
#include "messaging/tessel/kvlp_multi_client.h"

namespace Torvex::Tessel {

// The daemon's connection to the bus, made from the "tessel" element of the
// SOAP controller:
//   server/@host             bus server, name or dotted quad; "" = no bus
//   server/@port             29167
//   server/@max-frame-length bytes a received frame may carry; 16 MiB
//   request/@timeout         how long a request waits for its reply
//                            (duration text); 5 s
// With a host it owns a bus client over a KVLP connection and registers the
// "tessel" message transport with the broker; without one (or when the host
// does not resolve) it has no client, and everything that needs the bus
// fails in its own way.
//
// Threads: built and destroyed on the main thread; get_client, publish and
// shutdown from any thread. Users that may outlive their chance to reach it
// hold it by shared pointer (see PublishedInterface).
class BusInterface {
public:
  static constexpr int DEFAULT_PORT = 29167;
  static constexpr double DEFAULT_REPLY_TIMEOUT = MultiClient::DEFAULT_REPLY_TIMEOUT;

  // Never fails: what it cannot set up is logged and left out. Connecting
  // may take up to the connect time-out, and each handler bound to the
  // transport later waits for its join to be answered.
  BusInterface(XML::Element& config, ::Torvex::Message::Broker& broker);
  // Shuts the client down.
  ~BusInterface();
  BusInterface(const BusInterface&) = delete;
  BusInterface& operator=(const BusInterface&) = delete;

  // Null without a bus connection.
  MultiClient* get_client() const { return client.get(); }
  // Sends a message that wants no reply, such as a notification, without
  // waiting on the bus (its senders include the main thread, under the
  // stream table's lock). False when there is no client or the message was
  // dropped: only while the connection has stalled (nothing left it for the
  // send time-out, or down) with more than the queue's frame limit waiting,
  // or past the queue's byte bound (see Tube::Client; each stretch of drops
  // is logged once).
  bool publish(Message& message);
  // Stops the client for good: requests waiting for replies fail at once,
  // and so does everything asked of it later. Only the first call acts.
  void shutdown();

private:
  // The message transport shares the client, so the order in which the
  // broker and the controller let go of them does not matter.
  const std::shared_ptr<KVLPMultiClient> client;
};

}  // namespace Torvex::Tessel
