/*
 * Runs a test bus server with a bus interface configured from XML to reach it, and publishes that
 * interface on the global server object. Handlers added with answer record each request's text
 * before replying.
 */
#include "support/published_bus.h"

#include "core/server.h"
#include "support/xml_text.h"

namespace TestSupport {

PublishedBus::PublishedBus(Kind kind, double reply_timeout) {
  const std::string host = kind == Kind::CONNECTED ? "127.0.0.1" : "";
  auto config = parse_xml("<tessel><server host='" + host + "' port='" + std::to_string(server.port()) +
                          "'/><request timeout='" + std::to_string(reply_timeout) + "'/></tessel>");
  bus = std::make_shared<Torvex::Tessel::BusInterface>(*config, broker);
  // Publishing waits for the connection, so code under test doesn't meet an interface still
  // connecting.
  if (kind == Kind::CONNECTED) server.wait_for_connections(1);
  Halvern::Streamer::server.tessel_interface.publish(bus);
}

PublishedBus::~PublishedBus() {
  // Withdrawn first, so that the global object no longer offers the interface when it shuts down.
  Halvern::Streamer::server.tessel_interface.withdraw();
  bus->shutdown();
}

void PublishedBus::answer(const std::string& subject, Reply reply) {
  server.add_service(subject, [this, reply](Torvex::Tessel::Message& request) {
    {
      // The lock covers only the record; reply runs outside it and may call last_request.
      std::lock_guard lock(mutex);
      last = request.get_text();
    }
    std::string text = reply(request);
    return text.empty() ? std::vector<std::string>() : std::vector<std::string>{text};
  });
}

PublishedBus::Reply PublishedBus::with(const std::string& subject, const std::string& body_xml) {
  return [subject, body_xml](Torvex::Tessel::Message& request) { return BusServer::reply(request, subject, body_xml); };
}

std::string PublishedBus::last_request() {
  std::lock_guard lock(mutex);
  return last;
}

}  // namespace TestSupport
