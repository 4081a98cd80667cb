#pragma once

#include <map>
#include <memory>
#include <string>

#include "control/connection_waiter.h"
#include "control/tls_media_relay.h"
#include "core/stream_result.h"
#include "foundation/mt/mutex.h"
#include "foundation/xml/element.h"
#include "net/net/tcp_server_thread.h"
#include "net/web/http_server.h"

namespace Torvex::SSL {
class Context;
}

namespace Halvern::Streamer {

// What the HTTP front ends that stream into their own connections share:
// the HTTP server set up from the controller's "server" and "ssl" elements
// with its accept thread, the request checks they have in common, and the
// media path of a connection. On a plain connection the stream writes into
// the connection's own descriptor; on a TLS connection it writes into a
// relay that the connection's worker passes on through the TLS session.
//
// Thread contract: construction, start_serving and stop_serving on the
// owner's thread; the rest on the connection workers. `relays_mutex`
// guards `relays`; it is taken last and held for no wait. A relay is made
// and destroyed by its connection's worker, so the worker may use it
// without the lock.
class HTTPStreamServer : public Torvex::Web::HTTPServer {
public:
  // How the owner names itself in the start-up log lines: "basic HTTP"
  // controller on an "HTTP" server, and so on.
  struct Names {
    const char* controller;
    const char* server;
  };

  // Connections the kernel holds until they are accepted. A crowd that
  // connects at once overflows a short queue, and the kernel then drops the
  // connections of every client that comes meanwhile, newcomers too, which
  // try again only after a second or more.
  static constexpr int default_backlog = 128;

  // context is the server's TLS context (null when it has none); it is
  // used only when the element asks for TLS.
  HTTPStreamServer(const Torvex::XML::Element& config, Torvex::SSL::Context* context, const std::string& server_name,
                   int default_port);
  ~HTTPStreamServer() override;

  Torvex::Net::EndPoint listening_endpoint() const { return local_endpoint(); }
  bool serves_tls() const { return ctx != nullptr; }

protected:
  // The start-up log lines; then the accept thread starts, when the
  // server listens.
  void start_serving(const Names& names, const std::string& id, const std::string& output_id);
  // Stops accepting and ends every worker; a subclass calls it in its
  // destructor after it has released every waiting worker.
  void stop_serving();

  // 505 for anything but HTTP/1.1; false when the request was answered.
  bool check_version(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response);
  // The asset named by the request path (not percent-decoded) without one
  // leading "/", or without every one; "" after a 400 was set.
  std::string asset_name(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                         bool every_leading_slash);
  // The answer to a stream the stream manager refused.
  bool refused(Torvex::Web::HTTPMessage& response, StreamRefusal refusal);

  // The descriptor a stream for this connection writes to; -1 when there is
  // none (logged).
  int media_fd(const Torvex::SSL::TCPSocket& socket);
  // What a ConnectionWaiter for this connection raises as it finishes.
  int wake_fd(const Torvex::SSL::TCPSocket& socket);
  // Returns once the waiter has finished; under TLS it relays the stream's
  // bytes meanwhile.
  void carry_media(Torvex::SSL::TCPSocket& socket, ConnectionWaiter& waiter);

  // After a connection's request loop has ended, before its socket closes.
  virtual void connection_closed(int fd);

  // A connection's set-up and end, whether it is served whole (process)
  // or request by request between waits in the reception (opened, closing).
  void process(Torvex::SSL::TCPSocket& socket, Torvex::SSL::ClientDetails& client) override;
  void opened(Torvex::Net::TCPConnection& connection) override;
  void closing(Torvex::Net::TCPConnection& connection) override;

private:
  void add_relay(int connection);
  void end_connection(int connection);
  TLSMediaRelay* relay_of(int fd);

  const std::string port;          // as written, for the log
  const std::string address_text;  // as written, for the log
  const bool tls_requested;
  std::unique_ptr<Torvex::Net::TCPServerThread> server_thread;
  Torvex::MT::Mutex relays_mutex;
  std::map<int, std::unique_ptr<TLSMediaRelay>> relays;  // by connection descriptor; under relays_mutex
};

}  // namespace Halvern::Streamer
