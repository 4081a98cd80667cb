#pragma once

#include <list>
#include <memory>
#include <string>

#include "foundation/mt/rwlock.h"
#include "net/web/http_server.h"
#include "net/web/url_handler.h"

namespace Torvex::Web {

// A plain HTTP server that hands each request to the first registered
// handler whose pattern matches the URL; 404 "Not found" when none does.
//
// Threads: add_handler from any thread, also while serving. `handlers_lock`
// guards `handlers`: dispatch holds it for reading while the handler runs,
// add_handler for writing (so it waits for requests in progress).
class SimpleHTTPServer : public HTTPServer {
public:
  // With a context (not owned, outliving the server) every connection is
  // TLS; without one, plain TCP.
  SimpleHTTPServer(Net::EndPoint address, const std::string& server_name, int backlog, int min_spare, int max_threads,
                   int timeout, SSL::Context* context = nullptr);
  // Stops serving before the handlers go.
  ~SimpleHTTPServer() override;

  // Later handlers are tried after earlier ones.
  void add_handler(std::unique_ptr<URLHandler> handler);

  bool handle_request(HTTPMessage& request, HTTPMessage& response, SSL::ClientDetails& client, SSL::TCPSocket& socket,
                      Net::TCPStream& stream) override;

private:
  MT::RWLock handlers_lock;
  std::list<std::unique_ptr<URLHandler>> handlers;
};

}  // namespace Torvex::Web
