/*
 * Reads the bus settings, connects a client and shares it with a message transport registered at
 * the broker. A configuration without a usable host or port leaves the client null, and every
 * later call tests for that. The pointer is const, so the test gives the same answer for the
 * object's whole life.
 */
#include "messaging/tessel/bus_interface.h"

#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/time/duration.h"
#include "foundation/xml/path_accessor.h"
#include "messaging/tessel/message_transport.h"
#include "net/net/end_point.h"
#include "net/net/ip_address.h"

namespace Torvex::Tessel {

namespace {

std::shared_ptr<KVLPMultiClient> connect(XML::Element& config) {
  const XML::PathAccessor settings(config);
  const std::string host = settings.get_value("server/@host");
  // No host means no bus is wanted, so this returns before anything is logged.
  if (host.empty()) return nullptr;
  const int port = settings.get_value_int("server/@port", BusInterface::DEFAULT_PORT);
  Log::StreamSet log;
  if (port <= 0 || port > 65535) {
    log.error << "Invalid Tessel port: " << port << std::endl;
    return nullptr;
  }
  const Net::IPAddress address(host);
  if (!address.valid()) {
    log.error << "Can't resolve Tessel host: " << Log::escape(host) << " - " << Net::IPAddress::why_unusable(host)
              << std::endl;
    return nullptr;
  }

  Tube::Settings framing;
  const int max_frame = settings.get_value_int("server/@max-frame-length", static_cast<int>(framing.max_frame_length));
  // Zero or a negative length keeps the framing default, which also avoids a wrap to a huge
  // unsigned value.
  if (max_frame > 0) framing.max_frame_length = static_cast<uint32_t>(max_frame);
  const std::string timeout_text = settings.get_value("request/@timeout");
  double reply_timeout = timeout_text.empty() ? 0 : Time::Duration(timeout_text).seconds();
  // Missing text becomes 0 above, so an absent, zero or negative timeout ends up as the 5 s
  // default.
  if (reply_timeout <= 0) reply_timeout = BusInterface::DEFAULT_REPLY_TIMEOUT;

  const Net::EndPoint server(address, port);
  log.summary << "Connecting to Tessel at " << server << std::endl;
  return std::make_shared<KVLPMultiClient>(server, framing, reply_timeout);
}

}  // namespace

BusInterface::BusInterface(XML::Element& config, ::Torvex::Message::Broker& broker) : client(connect(config)) {
  if (client) broker.register_transport(std::make_unique<MessageTransport>(client));
}

// The registered transport also holds the client, so releasing this pointer alone might not stop
// it; hence the explicit shutdown.
BusInterface::~BusInterface() { shutdown(); }

bool BusInterface::publish(Message& message) { return client && client->post(message); }

void BusInterface::shutdown() {
  if (client) client->shutdown();
}

}  // namespace Torvex::Tessel
