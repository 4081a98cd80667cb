#pragma once

#include <string>

#include "net/ssl/client_details.h"
#include "net/web/http_message.h"

namespace Torvex::Web {

// Serves the requests of a SimpleHTTPServer whose URL text matches `url`, a
// glob pattern (whole text, case-sensitive, query included). Called on many
// worker threads at once.
class URLHandler {
public:
  explicit URLHandler(const std::string& url_) : url(url_) {}
  virtual ~URLHandler() = default;
  URLHandler(const URLHandler&) = delete;
  URLHandler& operator=(const URLHandler&) = delete;

  // Fills the response; false makes the server answer 500.
  virtual bool handle_request(HTTPMessage& request, HTTPMessage& response, SSL::ClientDetails& client) = 0;

  const std::string url;
};

}  // namespace Torvex::Web
