#include "net/web/simple_http_server.h"

#include "foundation/text/pattern.h"

namespace Torvex::Web {

SimpleHTTPServer::SimpleHTTPServer(Net::EndPoint address_, const std::string& server_name_, int backlog_, int min_spare,
                                   int max_threads, int timeout_, SSL::Context* context)
    : HTTPServer(context, address_, server_name_, backlog_, min_spare, max_threads, timeout_) {}

SimpleHTTPServer::~SimpleHTTPServer() { shutdown(); }

void SimpleHTTPServer::add_handler(std::unique_ptr<URLHandler> handler) {
  MT::RWLock::Writer guard(handlers_lock);
  handlers.push_back(std::move(handler));
}

bool SimpleHTTPServer::handle_request(HTTPMessage& request, HTTPMessage& response, SSL::ClientDetails& client,
                                      SSL::TCPSocket&, Net::TCPStream&) {
  MT::RWLock::Reader guard(handlers_lock);
  for (const std::unique_ptr<URLHandler>& handler : handlers)
    if (Text::pattern_match(handler->url, request.url.str(), true))
      return handler->handle_request(request, response, client);
  return error(response, 404, "Not found");
}

}  // namespace Torvex::Web
