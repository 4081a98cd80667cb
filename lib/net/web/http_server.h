#pragma once

#include <string>
#include <vector>

#include "net/net/end_point.h"
#include "net/net/tcp_stream.h"
#include "net/ssl/client_details.h"
#include "net/ssl/tcp_server.h"
#include "net/ssl/tcp_socket.h"
#include "net/web/http_message.h"

namespace Torvex::Web {

// An HTTP/1.0 and HTTP/1.1 server over the TLS-capable TCP server (plain TCP
// without a context). Each connection runs a request loop on its worker:
// read, default response, handle_request, write, post_process, and again
// while the connection is persistent.
//
// A request over the body or header limits is answered 413 or 431, one
// whose request line is too long or lacks a part 400, and the connection is
// closed; a connection that ends part way through a request gets no reply.
// A request body is read by its Content-Length or chunks, never up to the
// end of the connection: a request without either has none.
//
// Connections wait for their next request in the TCP server's reception,
// not on a worker (parks_connections), unless a subclass clears that before
// serving starts: a worker is taken when a whole request, head and body,
// has arrived (for TLS, when anything has arrived), and the request must
// then be read within request_timeout. Subclasses override handle_request and
// post_process, not process.
//
// Threads: construction and destruction on the owner's thread; everything
// else on the pool's workers, concurrently, so handle_request and
// post_process must be thread-safe. timeout, server_name and max_body are
// set before serving starts and only read afterwards. A subclass whose
// handler uses its own members calls shutdown() in its destructor.
class HTTPServer : public SSL::TCPServer {
public:
  // Seconds of inactivity allowed on a connection (send and receive); 0
  // keeps the TCP server's idle time-out.
  int timeout;
  // The Server header of every response; empty for none.
  std::string server_name;
  // Largest request body read into memory.
  size_t max_body = HTTPMessage::default_max_body;
  // Query parameters whose values are secrets: the request log shows them
  // as "***". Set before serving starts.
  std::vector<std::string> secret_parameters;

  HTTPServer(SSL::Context* context, Net::EndPoint address, const std::string& server_name, int backlog, int min_spare,
             int max_threads, int timeout);
  ~HTTPServer() override;

  // Logs "HTTP error: <code> <reason>", sets them on the response and
  // returns true, for a handler to return as its own result.
  bool error(HTTPMessage& response, int code, const std::string& reason);

  // The connection loop, for a server that does not park its connections.
  void process(SSL::TCPSocket& socket, SSL::ClientDetails& client) override;
  // Fills the response (code 200 "OK" on entry); false sends 500.
  virtual bool handle_request(HTTPMessage& request, HTTPMessage& response, SSL::ClientDetails& client,
                              SSL::TCPSocket& socket, Net::TCPStream& stream) = 0;
  // After each response has been written and flushed; a subclass that goes
  // on using the connection blocks here until it is done with it.
  virtual void post_process(HTTPMessage& request, SSL::ClientDetails& client, SSL::TCPSocket& socket,
                            Net::TCPStream& stream);
  // After post_process, for a request that closes its connection: true
  // keeps the connection open, waiting in the reception like a persistent
  // one, for a subclass that goes on writing into it without a worker and
  // shuts it down itself when done. False by default.
  virtual bool keeps_open(const HTTPMessage& request, const SSL::TCPSocket& socket);

  // The request target as the log may show it.
  std::string loggable_target(const URL& url) const;

  size_t request_size(std::string_view arrived) override;
  // Room for a head and a chunked body of max_body.
  size_t request_window() const override;
  void opened(Net::TCPConnection& connection) override;
  bool serve(Net::TCPConnection& connection) override;
  void closing(Net::TCPConnection& connection) override;

private:
  // One request of a connection; true when the connection stays open.
  bool serve_one(SSL::TCPSocket& socket, SSL::ClientDetails& client, Net::TCPStream& stream, bool& persistent);
  // A request that failed on a size limit or its request line is answered
  // (413, 431, or 400) before the connection closes; true when it was one.
  bool answer_over_limit(const HTTPMessage& request, SSL::TCPSocket& socket, Net::TCPStream& stream);
};

}  // namespace Torvex::Web
