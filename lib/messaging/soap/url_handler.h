#pragma once

#include <map>
#include <string>

#include "messaging/soap/fault.h"
#include "messaging/soap/message.h"
#include "net/ssl/client_details.h"
#include "net/web/http_message.h"
#include "net/web/url_handler.h"

namespace Torvex::SOAP {

// Serves SOAP envelopes POSTed to its URL pattern: parses the request,
// lets the subclass fill a SOAP 1.1 reply and sends it back. Both envelope
// versions are accepted; header blocks are not examined.
//
// What the client gets:
//   reply                      200, "text/xml", the SOAP 1.1 envelope
//   fault, code Sender         400 "Bad Request", "application/soap+xml",
//                              the SOAP 1.2 fault envelope
//   any other fault            500 "Internal Server Error", as above
//   method other than POST     405 "Method not allowed", no body
//   body not a SOAP envelope   400 "Bad Request", no body
//   handle_message false       500 from the HTTP server
// Faults go out under a failure status so that no client can take one for
// a success.
//
// Threads: handle_request runs on many HTTP workers at once, each request
// with its own parser and messages. `namespaces` is filled before the
// handler is added to a server and only read afterwards.
class URLHandler : public Web::URLHandler {
public:
  explicit URLHandler(const std::string& pattern) : Web::URLHandler(pattern) {}

  bool handle_request(Web::HTTPMessage& request, Web::HTTPMessage& response, SSL::ClientDetails& client) override;

  // Answers one parsed request by filling response (a new SOAP 1.1
  // envelope); false makes the HTTP server answer 500.
  virtual bool handle_message(Message& request, Message& response, const Web::HTTPMessage& http_request,
                              Web::HTTPMessage& http_response, const SSL::ClientDetails& client) = 0;

  // Makes response the SOAP 1.2 fault (code, reason), logging
  // "SOAP Fault: <code text>: <reason>"; true, as a handle_message result.
  static bool generate_fault(Message& response, Fault::Code code, const std::string& reason);

  // Namespace URI -> prefix, fixed on the parser of every request so that
  // request elements carry these prefixes whatever the sender wrote.
  std::map<std::string, std::string> namespaces;
};

}  // namespace Torvex::SOAP
