#pragma once

#include <memory>

#include "control/stream_access.h"
#include "core/stream_controller.h"
#include "core/stream_notification.h"
#include "core/stream_request.h"
#include "foundation/xml/element.h"
#include "messaging/message/broker.h"
#include "messaging/soap/http_transport_server.h"
#include "messaging/tessel/bus_interface.h"
#include "messaging/tessel/message.h"

namespace Halvern::Streamer {

// "soap": connects the server to its operators rather than to viewers.
// Its "http" child becomes the SOAP-over-HTTP server with the "soap" message
// transport, its "tessel" child the bus interface with the "tessel"
// transport; the server binds the control message handlers of its
// "messages" child to them. With tessel/notifications/@enabled, notify
// announces every stream event of the server on the bus. It keeps no
// streams: those that stream-start requests start in its name (it must keep
// the id "soap" for that) are kept alive by stream-control requests or time
// out.
//
// Configuration: http/server/@port (0: no SOAP over HTTP), @address
// ("localhost"), @tls, @max-body and http/access (see HTTPTransportServer);
// tessel/server/@host and @port; tessel/notifications/@enabled (false).
//
// Thread contract: construction and destruction on the main thread; the
// destructor stops the SOAP HTTP server with its threads. notify runs on
// whichever thread raised the event ("ended" and "failed" under the stream
// table's read lock); it only reads fields fixed at construction, looks the
// stream's request up and hands a message to the bus, taking no lock of its
// own and never waiting on the bus: only a bus connection that has stalled
// (taken nothing for its send time-out) with many frames waiting, or a send
// queue past its byte bound, loses a notification (BusInterface::publish).
// reload and tick do nothing.
class SOAPController : public StreamController {
public:
  static constexpr const char* SERVER_NAME = "Halvern sorvend SOAP server";

  // On the server: the form the "soap" factory makes.
  explicit SOAPController(Torvex::XML::Element& configuration);
  // The seam and the broker must outlive the controller.
  SOAPController(Torvex::XML::Element& configuration, StreamAccess& stream_seam, Torvex::Message::Broker& broker,
                 const Torvex::SOAP::HTTPTransportServer::TLS& tls);
  ~SOAPController() override;

  void notify(const StreamNotification& notification) override;

  // The bus message that announces a notification: "hv:stream-notification"
  // under the subject "halvern.stream.notify.<event>.<id>", carrying the
  // start request's controller, asset, output and destinations when request
  // is not null.
  static std::unique_ptr<Torvex::Tessel::Message> make_notification(const StreamNotification& notification,
                                                                    const StreamRequest* request);

  // Null without an "http" child.
  Torvex::SOAP::HTTPTransportServer* get_http_server() const { return http_server.get(); }

private:
  // The bus side, from the "tessel" child: the bus interface (bus client and
  // "tessel" transport), published to the server for the bus-using
  // directory providers and admission filter, and withdrawn and shut down
  // by the destructor before anything else goes.
  void make_bus(Torvex::XML::Element& tessel, Torvex::Message::Broker& broker);
  // Sends one announcement when there is a bus client; drops it otherwise.
  void publish(Torvex::Tessel::Message& message);

  StreamAccess& access;
  std::shared_ptr<Torvex::Tessel::BusInterface> bus;  // shared with the server's published interface
  std::unique_ptr<Torvex::SOAP::HTTPTransportServer> http_server;
  const bool notifications_enabled;
};

}  // namespace Halvern::Streamer
