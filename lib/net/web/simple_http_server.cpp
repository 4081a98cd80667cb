#include "net/web/simple_http_server.h"

#include "foundation/text/pattern.h"

namespace Torvex::Web {

SimpleHTTPServer::SimpleHTTPServer(Net::EndPoint address, const std::string& server_name, int backlog,
                                   int min_spare, int max_threads, int timeout, SSL::Context* context)
    : HTTPServer(context, address, server_name, backlog, min_spare, max_threads, timeout) {}

SimpleHTTPServer::~SimpleHTTPServer() {
  shutdown();
  for (URLHandler* handler : handlers) delete handler;
}

void SimpleHTTPServer::add_handler(URLHandler* handler) {
  MT::RWLock::Writer guard(handlers_lock);
  handlers.push_back(handler);
}

bool SimpleHTTPServer::handle_request(HTTPMessage& request, HTTPMessage& response, SSL::ClientDetails& client,
                                      SSL::TCPSocket&, Net::TCPStream&) {
  MT::RWLock::Reader guard(handlers_lock);
  for (URLHandler* handler : handlers)
    if (Text::pattern_match(handler->url, request.url.str(), true))
      return handler->handle_request(request, response, client);
  return error(response, 404, "Not found");
}

}  // namespace Torvex::Web
