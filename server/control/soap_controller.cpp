/*
 * Ties the server to its operators over two optional channels, a message bus and a SOAP HTTP
 * server, each set up only if its configuration element exists. A stream event enters through
 * notify, which looks up the stream's start request, has it turned into an XML message and hands
 * that to the bus. The bus interface is shared: it is published to the server object on
 * construction and has to be withdrawn there before it is shut down.
 */
#include "control/soap_controller.h"

#include <string>

#include "control/stream_manager_access.h"
#include "core/server.h"
#include "core/xml_namespace.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/text/numbers.h"
#include "messaging/tessel/bus_interface.h"

namespace Halvern::Streamer {

namespace {

Torvex::Init::AutoRegister<StreamController, SOAPController, Torvex::XML::Element&> registration(
    &server.controller_registry, "soap");

// The server's TLS context for the SOAP HTTP server, and whether it lets in
// only clients with a trusted certificate.
Torvex::SOAP::HTTPTransportServer::TLS server_tls() {
  const Torvex::XML::Configuration& config = server.stream_manager.config();
  // Both settings are needed: mandatory alone, with verification not enabled, does not demand a
  // client certificate. The context is passed as a plain pointer, so the server object keeps
  // owning it.
  return {server.ssl_context.get(),
          config.get_value_bool("ssl/verify/@enabled", false) && config.get_value_bool("ssl/verify/@mandatory", false)};
}

// The word becomes one part of the dotted message subject, so a type without a name yields "?"
// rather than an empty part.
const char* event_word(StreamNotification::Type type) {
  const char* word = StreamNotification::type_name(type);
  return *word ? word : "?";
}

}  // namespace

SOAPController::SOAPController(Torvex::XML::Element& configuration)
    : SOAPController(configuration, server_stream_access(), server.message_broker, server_tls()) {}

SOAPController::SOAPController(Torvex::XML::Element& configuration, StreamAccess& stream_seam,
                               Torvex::Message::Broker& broker, const Torvex::SOAP::HTTPTransportServer::TLS& tls)
    : StreamController(configuration),
      access(stream_seam),
      notifications_enabled(config_accessor.get_value_bool("tessel/notifications/@enabled", false)) {
  Torvex::XML::Element& tessel = config.get_child("tessel");
  // get_child returns a reference, so a missing child is recognised by the address of the shared
  // none element. The bus is made before the HTTP server, so it is already published when the
  // first SOAP request can arrive.
  if (&tessel != &Torvex::XML::Element::none) make_bus(tessel, broker);
  Torvex::XML::Element& http = config.get_child("http");
  if (&http != &Torvex::XML::Element::none)
    http_server = std::make_unique<Torvex::SOAP::HTTPTransportServer>(http, broker, SERVER_NAME, tls);
}

SOAPController::~SOAPController() {
  // The bus first: a lookup or check still waiting on it fails at once
  // instead of outliving the client it asked.
  if (bus) {
    // Withdrawn first, so that nobody fetches the interface from the server while it closes.
    // Others may still hold a shared pointer, so the reset below need not destroy it; that is why
    // shutdown is called explicitly.
    server.tessel_interface.withdraw();
    bus->shutdown();
    bus.reset();
  }
  http_server.reset();
}

void SOAPController::make_bus(Torvex::XML::Element& tessel, Torvex::Message::Broker& broker) {
  bus = std::make_shared<Torvex::Tessel::BusInterface>(tessel, broker);
  server.tessel_interface.publish(bus);
}

void SOAPController::publish(Torvex::Tessel::Message& message) {
  if (bus) bus->publish(message);
}

void SOAPController::notify(const StreamNotification& notification) {
  // Checked before the lookup, so that with notifications off an event costs no access to the
  // stream table.
  if (!notifications_enabled) return;
  Torvex::Log::Detail log;
  log << "Sending Tessel stream " << event_word(notification.type) << " notification for stream " << std::hex
      << notification.stream_id << std::endl;
  // Known while the stream is in the table: always but for "stopped", which
  // comes after it left (except when clean-up stops every stream).
  StreamRequest request;
  const bool known = access.get_stream_request(notification.stream_id, request);
  // Without a known request the message still goes out, carrying just the id and the event.
  std::unique_ptr<Torvex::Tessel::Message> message = make_notification(notification, known ? &request : nullptr);
  publish(*message);
}

std::unique_ptr<Torvex::Tessel::Message> SOAPController::make_notification(const StreamNotification& notification,
                                                                           const StreamRequest* request) {
  const std::string event = event_word(notification.type);
  auto document = std::make_unique<Torvex::XML::Element>("hv:stream-notification");
  document->set_attr("xmlns:hv", XML_NAMESPACE);
  document->set_attr_hex("id", notification.stream_id);
  document->set_attr("event", event);
  if (request) {
    // A request may name no controller; the attribute is then present but empty.
    document->set_attr("controller", request->controller ? request->controller->get_id() : "");
    document->set_attr("asset", request->asset_id);
    document->set_attr("output", request->output_id);
    for (const Destination& destination : request->destinations) {
      Torvex::XML::Element* element = document->add("hv:destination");
      element->set_attr("address", destination.address.host.get_dotted_quad());
      element->set_attr_int("port", destination.address.port);
    }
  }
  // The message takes over the document, so every attribute and destination has to be in place
  // before this point. The subject repeats the event and the id, so both can be read without
  // parsing the XML.
  return std::make_unique<Torvex::Tessel::Message>(
      "halvern.stream.notify." + event + "." + Torvex::Text::i64tox(notification.stream_id), std::move(document), false,
      "");
}

}  // namespace Halvern::Streamer
