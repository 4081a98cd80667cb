#pragma once

#include <string>

namespace TestSupport {

// What curl made of one HTTP exchange.
struct CurlReply {
  int exit_status = -1;  // curl's own: 0 when a response was read
  int code = 0;          // HTTP status; 0 when none came
  std::string content_type;
  std::string body;
};

// Runs curl on url with the given options (quoted for the shell by the
// caller), through no proxy and with a time limit.
CurlReply curl(const std::string& url, const std::string& options = "");
// POSTs body as it stands (no encoding) with the content type text/xml.
CurlReply curl_post(const std::string& url, const std::string& body, const std::string& options = "");

}  // namespace TestSupport
