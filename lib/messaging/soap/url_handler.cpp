/*
 * Turns an HTTP POST into a parsed SOAP request, passes it to the subclass through handle_message,
 * and writes the filled reply back with a status and content type that depend on whether the reply
 * became a fault. Subclasses normally produce that fault with generate_fault, whose result they
 * can return directly. Returning true means the HTTP response is complete, even for an error
 * status.
 */
#include "messaging/soap/url_handler.h"

#include "foundation/log/stream.h"
#include "messaging/soap/namespaces.h"
#include "messaging/soap/parser.h"

namespace Torvex::SOAP {

namespace {

const char* const REPLY_TYPE = "text/xml; charset=utf-8";
const char* const FAULT_TYPE = "application/soap+xml; charset=utf-8";

// Status and reason of a reply that carries a fault, as the SOAP 1.2 HTTP
// binding gives them.
void set_fault_status(Message& reply, Web::HTTPMessage& response) {
  // The code is compared as text, prefix included, so it must be spelled as Fault::get_code_text
  // spells it; any other text falls through to 500.
  const std::string code = reply.get_body().get_child("env:Code").get_child("env:Value").get_content();
  if (code == Fault::get_code_text(Fault::Code::CODE_SENDER)) {
    response.code = 400;
    response.reason = "Bad Request";
  } else {
    response.code = 500;
    response.reason = "Internal Server Error";
  }
}

}  // namespace

bool URLHandler::handle_request(Web::HTTPMessage& request, Web::HTTPMessage& response, SSL::ClientDetails& client) {
  if (request.method != "POST") {
    Log::Error log;
    log << "SOAP server received bad request method: " << request.method << std::endl;
    response.code = 405;
    response.reason = "Method not allowed";
    response.headers.put("Allow", "POST");
    return true;
  }

  Log::Error errors;
  Parser parser(errors);
  // The prefixes must be fixed before the next statement, because constructing the message parses
  // the body.
  for (const auto& [uri, prefix] : namespaces) parser.fix_namespace(uri, prefix);
  Message soap_request(request.body, parser);
  if (!soap_request.is_valid()) {
    response.code = 400;
    response.reason = "Bad Request";
    return true;
  }

  Message soap_response(ENVELOPE_11);
  // On false nothing of soap_response is sent, even if it was partly filled.
  if (!handle_message(soap_request, soap_response, request, response, client)) return false;

  // generate_fault replaces the 1.1 reply with a SOAP 1.2 fault, so the body name decides both the
  // status and the media type. An ordinary reply leaves response.code as it was.
  if (soap_response.get_body().name == "env:Fault") {
    set_fault_status(soap_response, response);
    response.headers.put("Content-Type", FAULT_TYPE);
  } else {
    response.headers.put("Content-Type", REPLY_TYPE);
  }
  response.body = soap_response.to_string();
  return true;
}

bool URLHandler::generate_fault(Message& response, Fault::Code code, const std::string& reason) {
  Fault fault(code, reason);
  Log::Error log;
  log << "SOAP Fault: " << Fault::get_code_text(code) << ": " << reason << std::endl;
  response.take(fault);
  return true;
}

}  // namespace Torvex::SOAP
