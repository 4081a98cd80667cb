#include "messaging/soap/http_transport_server.h"

#include <cstring>

#include "foundation/log/stream.h"
#include "foundation/xml/path_accessor.h"
#include "messaging/soap/message_transport.h"
#include "net/net/access_checker.h"
#include "net/net/end_point.h"
#include "net/net/ip_address.h"

namespace Torvex::SOAP {

namespace {

// Connections are accepted as they come and wait for their requests
// without a worker, so only a burst of connects meets the backlog; a short
// one would drop a connect, which the client repeats only a second later.
constexpr int BACKLOG = 1024;
constexpr int MIN_SPARE_THREADS = 1;
constexpr int MAX_THREADS = 10;
constexpr int TIMEOUT_SECONDS = 90;

// The HTTP server, with every request first checked against the access list
// when there is one.
class GuardedServer : public Web::SimpleHTTPServer {
public:
  GuardedServer(Net::EndPoint end_point, const std::string& name_, SSL::Context* context,
                std::unique_ptr<Net::AccessChecker> access_list)
      : SimpleHTTPServer(end_point, name_, BACKLOG, MIN_SPARE_THREADS, MAX_THREADS, TIMEOUT_SECONDS, context),
        access(std::move(access_list)) {
    // Every local client of the control port shares the loopback address
    // with the operator: its idle connections give way to a new one.
    idle_gives_way = true;
  }
  // The workers read the access list.
  ~GuardedServer() override { shutdown(); }

  bool handle_request(Web::HTTPMessage& request, Web::HTTPMessage& response, SSL::ClientDetails& client,
                      SSL::TCPSocket& socket, Net::TCPStream& stream) override {
    // The text the URL patterns are matched against, so that whatever
    // reaches a handler has passed the list under the same name.
    const std::string url = request.url.str();
    if (access && !access->check(url, client.address.host, client.cert_cn)) {
      Log::Error log;
      log << "SOAP request from " << client << " for " << url << " refused by the access list" << std::endl;
      return error(response, 403, "Forbidden");
    }
    return SimpleHTTPServer::handle_request(request, response, client, socket, stream);
  }

private:
  const std::unique_ptr<Net::AccessChecker> access;
};

bool is_loopback(Net::IPAddress address) { return (address.address >> 24) == 127; }

}  // namespace

HTTPTransportServer::HTTPTransportServer(XML::Element& config, Torvex::Message::Broker& broker,
                                         const std::string& server_name, const TLS& tls) {
  XML::PathAccessor settings(config);
  const XML::Element& server_config = config.get_child("server");
  const std::string port = Net::TCPServer::port_setting(server_config, 0);
  // 0 (or none) is the setting that turns the server off; any other text
  // that names no port is a mistake, reported below.
  if (port.find_first_not_of(" \t\r\n0") == std::string::npos) return;

  const std::string address = Net::TCPServer::address_setting(server_config, "localhost");
  const Net::EndPoint end_point = Net::TCPServer::listen_end_point(address, port);
  Log::StreamSet log;
  // Refused before anything else: no server on it, and no guard below to
  // pass.
  if (const std::string why = Net::TCPServer::why_unusable(end_point, address, port); !why.empty()) {
    log.error << "Can't open HTTP SOAP server on port " << port << ": " << why << " - not started" << std::endl;
    return;
  }
  log.summary << "Starting HTTP SOAP server at " << end_point << std::endl;

  const bool use_tls = settings.get_value_bool("server/@tls", false);
  if (use_tls && !tls.context) {
    log.error << "HTTP SOAP server at " << end_point << " needs TLS, which is not set up - not started" << std::endl;
    return;
  }
  XML::Element& access_config = config.get_child("access");
  const bool has_access = &access_config != &XML::Element::none;
  if (!is_loopback(end_point.host) && !has_access && !(use_tls && tls.verifies_clients)) {
    log.error << "HTTP SOAP server at " << end_point
              << " refused: beyond loopback it needs an access list or TLS client certificates" << std::endl;
    return;
  }

  server =
      std::make_unique<GuardedServer>(end_point, server_name, use_tls ? tls.context : nullptr,
                                      has_access ? std::make_unique<Net::AccessChecker>(access_config, "") : nullptr);
  const int max_body = settings.get_value_int("server/@max-body", DEFAULT_MAX_BODY);
  server->max_body = static_cast<std::size_t>(max_body > 0 ? max_body : DEFAULT_MAX_BODY);
  // Every local client has the one loopback address: a limit per address
  // would only be a small limit on them all.
  if (is_loopback(end_point.host)) server->max_per_address = 0;
  server->configure_limits(config.get_child("server"));
  if (server->fd == -1)
    log.error << "Can't open HTTP SOAP server at " << end_point << ": " << std::strerror(server->open_error)
              << std::endl;

  auto transport = std::make_unique<MessageTransport>(*server);
  broker.register_transport(std::move(transport));

  server_thread = std::make_unique<Net::TCPServerThread>(*server);
  if (server->fd != -1) server_thread->start();
}

HTTPTransportServer::~HTTPTransportServer() {
  server_thread.reset();
  server.reset();
}

}  // namespace Torvex::SOAP
