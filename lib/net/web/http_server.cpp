/*
 * Answers HTTP requests over plain or TLS sockets, with the handler supplied through
 * handle_request. For connections that may be parked, opened attaches a ConnectionState, serve
 * answers one request per call and closing logs an idle end; process instead loops over one
 * connection until it is done. Both ways lead to serve_one, which reads a request, has the
 * response filled in, writes it and tells whether the connection stays open. The `persistent` flag
 * has to survive between those calls, so it lives in the ConnectionState or in process's own
 * frame.
 */
#include "net/web/http_server.h"

#include "foundation/log/stream.h"
#include "foundation/text/transform.h"

namespace Torvex::Web {

namespace {

// Applies the persistence rules to one HTTP/1.0 or HTTP/1.1 request and logs
// the connection's state; true when the connection stays open.
bool decide_persistence(const HTTPMessage& request, HTTPMessage& response, bool persistent,
                        const SSL::ClientDetails& client) {
  std::string connection = Text::tolower(request.headers.get("connection"));
  const bool v11 = request.version == "HTTP/1.1";
  // The defaults are opposite: HTTP/1.1 without a Connection header stays open, HTTP/1.0 without
  // one closes.
  const bool keep = v11 ? connection != "close" : connection == "keep-alive";
  Log::Detail log;
  log << request.version;
  if (keep && persistent)
    log << " persistent connection from " << client << " continues" << std::endl;
  else if (keep)
    log << " persistent connection started" << std::endl;
  else if (persistent)
    log << " persistent connection from " << client << " closed" << std::endl;
  else
    log << " non-persistent connection" << std::endl;
  // HTTP/1.0 clients keep the connection only when told it stays open.
  if (keep && !v11) response.headers.put("connection", "Keep-Alive");
  return keep;
}

}  // namespace

HTTPServer::HTTPServer(SSL::Context* context, Net::EndPoint address_, const std::string& server_name_, int backlog_,
                       int min_spare, int max_threads, int timeout_)
    : SSL::TCPServer(context, address_, backlog_, min_spare > 0 ? min_spare : 1, max_threads),
      timeout(timeout_),
      server_name(server_name_) {
  name = "HTTP server on " + address.str();
  parks_connections = true;
  // A parked connection is idle between requests.
  if (timeout > 0) idle_timeout = timeout;
}

// Stops the server while this class is still whole; by the time a base destructor runs,
// server_name and the other members here are gone.
HTTPServer::~HTTPServer() { shutdown(); }

// Returns true so that a handler can end with `return error(...)`. False from a handler would make
// serve_one replace the code with 500.
bool HTTPServer::error(HTTPMessage& response, int code, const std::string& reason) {
  Log::Error log;
  log << "HTTP error: " << code << " " << reason << std::endl;
  response.code = code;
  response.reason = reason;
  return true;
}

// With "token" as a secret parameter, "/a?token=xyz&b=1#f" is logged as "/a?token=***&b=1".
std::string HTTPServer::loggable_target(const URL& url) const {
  const std::string& text = url.str();
  const size_t query = text.find('?');
  if (secret_parameters.empty() || query == std::string::npos) return text;
  std::string shown = text.substr(0, query + 1);
  size_t at = query + 1;
  for (;;) {
    size_t next = text.find_first_of("&#", at);
    std::string part = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const size_t equals = part.find('=');
    // Names are compared after decoding, so "%74oken=xyz" is masked like "token=xyz".
    const std::string part_name = URL::decode(part.substr(0, equals), true);
    for (const std::string& secret : secret_parameters)
      if (equals != std::string::npos && part_name == secret) part = part.substr(0, equals + 1) + "***";
    shown += part;
    // The last parameter, or the one before a fragment, ends the text; the fragment itself is not
    // logged.
    if (next == std::string::npos || text[next] == '#') return shown;
    shown += '&';
    at = next + 1;
  }
}

// Hook called once the response has been written and flushed, before the connection is closed or
// kept.
void HTTPServer::post_process(HTTPMessage&, SSL::ClientDetails&, SSL::TCPSocket&, Net::TCPStream&) {}

// An override returning true holds a connection open that the persistence rules would close, for
// instance while something is still being sent on it.
bool HTTPServer::keeps_open(const HTTPMessage&, const SSL::TCPSocket&) { return false; }

bool HTTPServer::answer_over_limit(const HTTPMessage& request, SSL::TCPSocket& socket, Net::TCPStream& stream) {
  HTTPMessage response;
  switch (request.failure) {
    case HTTPMessage::ReadFailure::BODY_TOO_LARGE: error(response, 413, "Payload Too Large"); break;
    case HTTPMessage::ReadFailure::HEADERS_TOO_LARGE: error(response, 431, "Request Header Fields Too Large"); break;
    case HTTPMessage::ReadFailure::START_LINE_TOO_LONG:
    case HTTPMessage::ReadFailure::MALFORMED: error(response, 400, "Bad Request"); break;
    // The stream ended, or the body was cut short with no failure recorded: no answer is sent and
    // serve_one logs the end.
    default: return false;
  }
  // When the start line was refused, no version has been read and the answer goes out as HTTP/1.1.
  response.version = request.version == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";
  if (!server_name.empty()) response.headers.put("server", server_name);
  response.headers.put_date("date");
  // The rest of the refused request may still be unread, so the start of a next one could not be
  // found.
  response.headers.put("connection", "close");
  if (!response.write(stream, false)) {
    Log::Error log;
    log << "HTTP response failed" << std::endl;
  }
  stream.flush();
  socket.finish();
  return true;
}

namespace {

// What a parked connection keeps between its requests.
struct ConnectionState : Net::TCPConnection::State {
  SSL::ClientDetails client;
  bool persistent = false;
};

}  // namespace

// Uses the same max_body that serve_one sets on its request, so measuring and reading agree on
// which bodies are refused.
size_t HTTPServer::request_size(std::string_view arrived) {
  // Encrypted bytes tell nothing about the request.
  return ctx ? 1 : HTTPMessage::request_size(arrived, max_body);
}

// Leaves room for a body of the largest accepted size on top of the base window.
size_t HTTPServer::request_window() const { return Net::TCPServer::request_window() + max_body; }

void HTTPServer::opened(Net::TCPConnection& connection) {
  auto state = std::make_unique<ConnectionState>();
  state->client.address = connection.client;
  if (auto* tls = dynamic_cast<SSL::TCPSocket*>(connection.socket.get())) state->client.cert_cn = tls->get_peer_cn();
  connection.socket->enable_keepalive();
  if (timeout > 0) connection.socket->set_timeout(timeout);
  connection.state = std::move(state);
}

bool HTTPServer::serve(Net::TCPConnection& connection) {
  // The cast relies on opened having set the state. Without a state the connection is given up.
  auto* state = static_cast<ConnectionState*>(connection.state.get());
  auto* tls = dynamic_cast<SSL::TCPSocket*>(connection.socket.get());
  if (!state || !tls) return false;
  return serve_one(*tls, state->client, *connection.stream, state->persistent);
}

void HTTPServer::closing(Net::TCPConnection& connection) {
  // A connection closed for idling; other ends have been logged by the loop.
  auto* state = static_cast<ConnectionState*>(connection.state.get());
  // Only an idle end of a connection that had become persistent is logged here.
  if (!connection.expired || !state || !state->persistent) return;
  Log::Detail log;
  log << "Persistent connection from " << state->client << " now closed" << std::endl;
}

// Does the same socket set-up as opened, for a connection that stays with one caller until it
// ends.
void HTTPServer::process(SSL::TCPSocket& socket, SSL::ClientDetails& client) {
  socket.enable_keepalive();
  if (timeout > 0) socket.set_timeout(timeout);
  Net::TCPStream stream(socket, 1024, 1024);
  bool persistent = false;
  while (serve_one(socket, client, stream, persistent)) {
  }
}

bool HTTPServer::serve_one(SSL::TCPSocket& socket, SSL::ClientDetails& client, Net::TCPStream& stream,
                           bool& persistent) {
  HTTPMessage request;
  HTTPMessage response;
  request.max_body = max_body;
  // A request's body is what its Content-Length or chunks say: one without
  // either has none, so that a client that sends no length and waits for
  // the answer gets it.
  // A body cut short (the client went, or its time ran out) is not the
  // request the client meant: no handler acts on it.
  if (!request.read(stream, false) || request.cut_short) {
    if (answer_over_limit(request, socket, stream)) return false;
    // The end of a persistent connection between requests is ordinary and goes to Detail; a
    // connection that never gave a usable request goes to Error.
    if (persistent) {
      Log::Detail log;
      log << "Persistent connection from " << client << " now closed" << std::endl;
    } else {
      Log::Error log;
      log << "Can't read HTTP request from socket" << std::endl;
    }
    return false;
  }
  // The request is in; what the handler does with the connection from here
  // (streaming) has no deadline.
  socket.clear_deadline();
  {
    Log::Detail log;
    log << request.version << " request: " << request.method << " from " << client << " for "
        << loggable_target(request.url) << std::endl;
  }
  response.version = request.version;
  if (!server_name.empty()) response.headers.put("server", server_name);
  response.headers.put_date("date");

  if (request.version == "HTTP/1.0" || request.version == "HTTP/1.1") {
    // Passes in whether the connection was already persistent, for the log, and takes back whether
    // it stays open after this response.
    persistent = decide_persistence(request, response, persistent, client);
    // Set before the handler runs, so one that only fills in headers and body answers 200.
    response.code = 200;
    response.reason = "OK";
    if (!handle_request(request, response, client, socket, stream)) {
      Log::Error log;
      log << "Handler failed - sending 500" << std::endl;
      error(response, 500, "Server Failure");
    }
  } else {
    // Replaces the copied version, which is one this server does not speak.
    response.version = "HTTP/1.1";
    error(response, 505, "HTTP Version not supported");
  }
  {
    Log::Detail log;
    log << "Response: " << response.code << " " << response.reason << std::endl;
  }
  if (!response.write(stream, request.method == "HEAD")) {
    Log::Error log;
    log << "HTTP response failed" << std::endl;
  }
  // Pushes out what the stream still buffers, so the client has its answer before post_process
  // starts, however long that takes.
  stream.flush();
  post_process(request, client, socket, stream);
  // keeps_open is asked only when the persistence rules say close and connections are parked. With
  // neither reason to stay, the socket is shut down and false ends the loop in process.
  if (!persistent && !(parks_connections && keeps_open(request, socket))) {
    socket.shutdown();
    return false;
  }
  return true;
}

}  // namespace Torvex::Web
