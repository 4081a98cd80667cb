/*
 * Sets up a listening HTTP server from a controller's configuration and gives each connection a
 * descriptor that a stream can write to. Without a TLS context that is the socket itself; with
 * one, a relay is made before the connection's first request and removed after its last. A request
 * passes check_version and asset_name, then media_fd supplies the stream's target, and carry_media
 * holds the worker until the stream is over.
 */
#include "control/http_stream_server.h"

#include "foundation/log/stream.h"
#include "net/net/ip_address.h"

namespace Halvern::Streamer {

namespace {

const Torvex::XML::Element& server_element(const Torvex::XML::Element& config) { return config.get_child("server"); }

bool tls_asked(const Torvex::XML::Element& config) { return config.get_child("ssl").get_attr_bool("enabled", false); }

// Absent or empty: every local address.
std::string listen_address(const Torvex::XML::Element& config) {
  return Torvex::Net::TCPServer::address_setting(server_element(config), "0.0.0.0");
}

std::string listen_port(const Torvex::XML::Element& config, int default_port) {
  return Torvex::Net::TCPServer::port_setting(server_element(config), default_port);
}

Torvex::Net::EndPoint listen_endpoint(const Torvex::XML::Element& config, int default_port) {
  return Torvex::Net::TCPServer::listen_end_point(listen_address(config), listen_port(config, default_port));
}

}  // namespace

// The base gets the context only if the configuration asks for TLS, so elsewhere a non-null ctx
// means that connections are encrypted. The endpoint is worked out from config again because port
// and address_text are not yet built when the base is.
HTTPStreamServer::HTTPStreamServer(const Torvex::XML::Element& config, Torvex::SSL::Context* context,
                                   const std::string& name_of_server, int default_port)
    : HTTPServer(tls_asked(config) ? context : nullptr, listen_endpoint(config, default_port), name_of_server,
                 server_element(config).get_attr_int("backlog", default_backlog),
                 server_element(config).get_attr_int("min-spare", 1),
                 server_element(config).get_attr_int("max-threads", 100),
                 server_element(config).get_attr_int("timeout", 90)),
      port(listen_port(config, default_port)),
      address_text(listen_address(config)),
      tls_requested(tls_asked(config)) {
  configure_limits(server_element(config));
}

HTTPStreamServer::~HTTPStreamServer() { stop_serving(); }

void HTTPStreamServer::start_serving(const Names& names, const std::string& id, const std::string& output_id) {
  Torvex::Log::Summary() << "Creating " << names.controller << " controller '" << id << "' on port " << port
                         << " with output '" << output_id << "'" << std::endl;
  // A failed open leaves the object alive but idle: the failure is logged, the name is still set,
  // and no accept thread starts.
  if (fd == -1)
    Torvex::Log::Error() << "Can't open " << names.server << " server on port " << port << ": "
                         << open_failure(address_text, port) << std::endl;
  name = std::string(names.server) + " controller '" + id + "'";
  if (fd == -1) return;
  if (tls_requested) {
    // ctx is null both when TLS was not asked for and when the server has no context;
    // tls_requested tells the two apart.
    if (!ctx) {
      // Serving plain HTTP in its place would send session tokens and media
      // in the clear to clients that asked for TLS.
      Torvex::Log::Error() << "SSL requested but no SSL context configured: " << name << " does not serve" << std::endl;
      shutdown();
      return;
    }
    Torvex::Log::Summary() << " - enabled for SSL" << std::endl;
  }
  server_thread = std::make_unique<Torvex::Net::TCPServerThread>(*this);
  server_thread->start();
}

void HTTPStreamServer::stop_serving() {
  // The accept thread works on this object, so it goes before the server is shut down. A repeated
  // call, as from the destructor after a subclass's own, finds the pointer empty.
  server_thread.reset();
  shutdown();
}

bool HTTPStreamServer::check_version(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response) {
  if (request.version == "HTTP/1.1") return true;
  Torvex::Log::Error() << "HTTP controller got version " << request.version << " request" << std::endl;
  response.version = "HTTP/1.1";
  error(response, 505, "HTTP Version not supported");
  return false;
}

std::string HTTPStreamServer::asset_name(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                         bool every_leading_slash) {
  std::string asset = request.url.get_path();
  // For the path "//a", one slash is dropped and "/a" remains, or with every_leading_slash both go
  // and "a" remains. A bare "/" leaves nothing and gets the 400 below.
  std::size_t slashes = 0;
  while (slashes < asset.size() && asset[slashes] == '/' && (every_leading_slash || slashes == 0)) ++slashes;
  asset.erase(0, slashes);
  if (asset.empty()) {
    error(response, 400, "Bad request - no asset");
    return "";
  }
  // The name goes on to directory lookups that may build file paths from it.
  if (!Torvex::Web::URL::is_safe_id(asset) || !Torvex::Web::URL::is_safe_id(Torvex::Web::URL::decode(asset, false))) {
    // Both spellings have to pass, because "%2e%2e" shows its dots only after decoding.
    Torvex::Log::Error() << "Refused unsafe asset name in " << request.url << std::endl;
    error(response, 400, "Bad request - bad asset");
    return "";
  }
  return asset;
}

bool HTTPStreamServer::refused(Torvex::Web::HTTPMessage& response, StreamRefusal refusal) {
  struct Status {
    StreamRefusal refusal;
    int code;
  };
  static constexpr Status statuses[] = {
      {StreamRefusal::NOT_FOUND, 404},
      {StreamRefusal::FORBIDDEN, 403},
      {StreamRefusal::TOO_MANY_STREAMS, 503},
      {StreamRefusal::NOT_ENOUGH_BANDWIDTH, 453},
  };
  // TOO_MANY_STREAMS, for example, gives 503 with its own reason text. A refusal absent from the
  // table falls through to a 500 with the general internal error text, so the client does not
  // learn the actual reason.
  for (const Status& status : statuses)
    if (status.refusal == refusal) return error(response, status.code, refusal_reason(refusal));
  return error(response, 500, refusal_reason(StreamRefusal::INTERNAL_ERROR));
}

// The pointer stays good after the lock is released because only the connection's own worker
// removes its relay. A relay that is not valid counts as none, which makes media_fd return -1
// under TLS.
TLSMediaRelay* HTTPStreamServer::relay_of(int connection) {
  Torvex::MT::Mutex::Lock guard(relays_mutex);
  auto found = relays.find(connection);
  return found == relays.end() || !found->second->valid() ? nullptr : found->second.get();
}

int HTTPStreamServer::media_fd(const Torvex::SSL::TCPSocket& socket) {
  if (!ctx) return socket.fd;
  TLSMediaRelay* relay = relay_of(socket.fd);
  return relay ? relay->stream_fd() : -1;
}

// Uses the same test as carry_media, so the waiter has a descriptor to raise just when the worker
// sits in the relay's run and not in wait.
int HTTPStreamServer::wake_fd(const Torvex::SSL::TCPSocket& socket) {
  TLSMediaRelay* relay = ctx ? relay_of(socket.fd) : nullptr;
  return relay ? relay->wake_fd() : -1;
}

void HTTPStreamServer::carry_media(Torvex::SSL::TCPSocket& socket, ConnectionWaiter& waiter) {
  TLSMediaRelay* relay = ctx ? relay_of(socket.fd) : nullptr;
  if (relay)
    relay->run(socket, waiter);
  else
    waiter.wait();
}

void HTTPStreamServer::connection_closed(int) {}

void HTTPStreamServer::add_relay(int connection) {
  if (!ctx) return;
  auto relay = std::make_unique<TLSMediaRelay>();
  Torvex::MT::Mutex::Lock guard(relays_mutex);
  // Replaces any relay still filed under a reused descriptor number. This has to happen before the
  // first request, since media_fd looks the relay up.
  relays[connection] = std::move(relay);
}

void HTTPStreamServer::end_connection(int connection) {
  connection_closed(connection);
  // Declared outside the locked block so that the relay is destroyed after the lock is released
  // and other connections need not wait for it.
  std::unique_ptr<TLSMediaRelay> gone;
  {
    Torvex::MT::Mutex::Lock guard(relays_mutex);
    auto found = relays.find(connection);
    if (found != relays.end()) {
      gone = std::move(found->second);
      relays.erase(found);
    }
  }
}

void HTTPStreamServer::process(Torvex::SSL::TCPSocket& socket, Torvex::SSL::ClientDetails& client) {
  add_relay(socket.fd);
  HTTPServer::process(socket, client);
  // Must run while the socket is still open: once closed, its number could go to a new connection,
  // whose relay would then be removed instead.
  end_connection(socket.fd);
}

void HTTPStreamServer::opened(Torvex::Net::TCPConnection& connection) {
  add_relay(connection.socket->fd);
  HTTPServer::opened(connection);
}

void HTTPStreamServer::closing(Torvex::Net::TCPConnection& connection) {
  // The reverse of opened: the base finishes with the connection first, and the relay goes last.
  HTTPServer::closing(connection);
  end_connection(connection.socket->fd);
}

}  // namespace Halvern::Streamer
