#pragma once

#include <memory>
#include <string>

#include "foundation/xml/element.h"
#include "messaging/message/broker.h"
#include "net/net/tcp_server_thread.h"
#include "net/web/simple_http_server.h"

namespace Torvex::SSL {
class Context;
}

namespace Torvex::SOAP {

// What the daemon's TLS set-up offers the SOAP HTTP server.
struct ServerTLS {
  SSL::Context* context = nullptr;  // not owned; null: TLS not set up
  bool verifies_clients = false;    // it refuses clients without a trusted certificate
};

// The SOAP-over-HTTP server of the control messages: an HTTP server with
// its accept thread, and the "soap" transport it registers with the broker.
//
// Configuration, relative to its element:
//   server/@port      0        no server and no "soap" transport
//   server/@address   localhost  address to listen on (dotted quad or name;
//                              empty: the default); one that gives no IPv4
//                              address is refused
//   server/@tls       false    serve HTTPS with the TLS context given
//   server/@max-body  65536    largest request body; a longer one ends the
//                              connection unread
//   server/@request-timeout, @max-per-address, @max-connections
//                              as for every front end (Net::TCPServer::
//                              configure_limits), but max-per-address is
//                              0 (none) on a loopback address; connections
//                              wait for their requests without a worker,
//                              and at max-per-address an address's
//                              longest-idle connection gives way to a new
//                              one
//   access            absent   an access list (groups, resources) that every
//                              request must pass: resource = the request's
//                              URL as sent (what the URL patterns match),
//                              user = the client certificate's common name
// The control messages can start streams to any address and shut the
// server down, so it serves beyond the loopback network only when an
// access list or verified TLS client certificates guard it; otherwise it
// refuses to start and says so.
//
// Threads: construction and destruction on the main thread. The destructor
// stops the accept loop, then the server with its workers and URL handlers.
class HTTPTransportServer {
public:
  static constexpr int DEFAULT_MAX_BODY = 65536;

  using TLS = ServerTLS;

  HTTPTransportServer(XML::Element& config, Torvex::Message::Broker& broker, const std::string& server_name,
                      const TLS& tls = {});
  ~HTTPTransportServer();
  HTTPTransportServer(const HTTPTransportServer&) = delete;
  HTTPTransportServer& operator=(const HTTPTransportServer&) = delete;

  // Null when no server was made.
  Web::SimpleHTTPServer* get_server() const { return server.get(); }

private:
  std::unique_ptr<Web::SimpleHTTPServer> server;
  std::unique_ptr<Net::TCPServerThread> server_thread;
};

}  // namespace Torvex::SOAP
