/*
 * Posts hand-built envelopes straight to a SOAP URL handler, with no network between, and checks
 * the status, headers, body and log lines that come back. The fixture turns a text into an HTTP
 * request and returns the response; fault bodies are parsed back into a code and a reason. An
 * echoing message handler sits behind the URL handler and shows whether a request got through and
 * under which name. Its call count runs on through all cases of a test, so a final zero covers the
 * whole loop.
 */
#include "messaging/soap/message_transport_url_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "messaging/message/handler.h"
#include "messaging/soap/fault.h"
#include "messaging/soap/namespaces.h"
#include "messaging/soap/parser.h"
#include "support/log_capture.h"
#include "support/soap_envelopes.h"

namespace Torvex::SOAP {
namespace {

using Torvex::SOAP::Fault;
using Torvex::SOAP::HandlerGate;
using Torvex::SOAP::MessageTransportURLHandler;
using Torvex::Web::HTTPMessage;
using Torvex::XML::Element;

using TestSupport::SOAP11;
using TestSupport::SOAP12;
const std::string NS = "urn:test:hv";

// Records the request element it was given; answers with `error`, or adds
// an "echo" attribute with the request's "value" to the reply.
class EchoHandler : public Torvex::Message::Handler {
public:
  EchoHandler(const std::string& document_name, bool complex) : Handler("echo", document_name, complex, "hv", NS) {}
  // A non-empty return value is what marks a failure, and the response is then left unfilled. The
  // names are copied before that check, so they are recorded for failing calls too.
  std::string handle_message(Element& request, Element& response) override {
    ++calls;
    seen = request.name;
    reply_name = response.name;
    if (!error.empty()) return error;
    response.set_attr("echo", request.get_attr("value"));
    return "";
  }
  int calls = 0;
  std::string seen;
  std::string reply_name;
  std::string error;
};

// The body goes in verbatim, neither escaped nor checked, so a case can pass an empty body or
// unbalanced tags.
std::string envelope(const std::string& body, const std::string& ns = SOAP12) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + ns + "\"><s:Body>" + body + "</s:Body></s:Envelope>";
}

class URLHandlerTest : public ::testing::Test {
protected:
  HTTPMessage post(const std::string& body, const std::string& method = "POST") {
    return post_to(url_handler, body, method);
  }
  // Takes its target as an argument so that tests with a handler of their own can use it as well
  // as the fixture's.
  static HTTPMessage post_to(MessageTransportURLHandler& target, const std::string& body,
                             const std::string& method = "POST") {
    HTTPMessage request;
    request.method = method;
    request.body = body;
    HTTPMessage response;
    // Success is preset, so an expected 200 shows that the URL handler left it alone or set it
    // again, while 400, 405 and 500 have to come from the URL handler.
    response.code = 200;
    response.reason = "OK";
    Torvex::SSL::ClientDetails client;
    // Refused requests must return true as well: a refusal is still a finished response.
    EXPECT_TRUE(target.handle_request(request, response, client));
    return response;
  }

  // The fault a response carries: its code and English reason.
  static std::pair<Fault::Code, std::string> fault_of(const HTTPMessage& response) {
    std::ostringstream errors;
    Torvex::SOAP::Parser parser(errors);
    Fault fault(response.body, parser);
    return {fault.get_code(), fault.get_reason("en")};
  }

  TestSupport::LogCapture log;
  EchoHandler handler{"ping", false};
  std::shared_ptr<HandlerGate> gate = std::make_shared<HandlerGate>();
  // Built from the handler and the gate, so it has to be declared after both; members are
  // destroyed in reverse, and it goes before the handler it refers to.
  MessageTransportURLHandler url_handler{"/soap", handler, gate};
};

// The cases vary envelope version and prefix, yet the handler sees one name: p:ping-request
// arrives as hv:ping-request, under the handler's own prefix. The reply is compared as a whole, so
// indentation and attribute order count.
TEST_F(URLHandlerTest, EitherEnvelopeWithAnyPrefixReachesTheHandlerAndGetsASoap11Reply) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"1.2, prefix p", envelope("<p:ping-request xmlns:p=\"" + NS + "\" value=\"1\"/>")},
      {"1.1, default namespace", envelope("<ping-request xmlns=\"" + NS + "\" value=\"1\"/>", SOAP11)},
      {"1.1, prefix hv", envelope("<hv:ping-request xmlns:hv=\"" + NS + "\" value=\"1\"/>", SOAP11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPMessage response = post(c.text);
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(handler.seen, "hv:ping-request");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(response.body,
              "<?xml version=\"1.0\"?>\n"
              "<env:Envelope xmlns:env=\"" +
                  SOAP11 +
                  "\">\n"
                  "  <env:Header/>\n"
                  "  <env:Body>\n"
                  "    <hv:ok echo=\"1\" xmlns:hv=\"" +
                  NS +
                  "\"/>\n"
                  "  </env:Body>\n"
                  "</env:Envelope>\n");
  }
}

// The value 7 travels from the request attribute through the handler into the echo attribute of
// hv:ping-response, where a handler that isn't complex gets hv:ok.
TEST_F(URLHandlerTest, ComplexHandlersFillTheirDocumentResponse) {
  EchoHandler complex("ping", true);
  MessageTransportURLHandler complex_url("/soap", complex, gate);
  HTTPMessage response = post_to(complex_url, envelope("<hv:ping-request xmlns:hv=\"" + NS + "\" value=\"7\"/>"));
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(complex.reply_name, "hv:ping-response");
  EXPECT_NE(response.body.find("<hv:ping-response echo=\"7\" xmlns:hv=\"" + NS + "\"/>"), std::string::npos)
      << response.body;
}

// Each case misses in its own way: no namespace, the wrong namespace, the wrong name, or no
// element at all. All four must end in the same fault.
TEST_F(URLHandlerTest, WrongDocumentsAreSenderFaultsUnderAFailureStatus) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no namespace, no prefix", envelope("<ping-request/>")},
      {"foreign namespace", envelope("<p:ping-request xmlns:p=\"urn:other\"/>")},
      {"another document", envelope("<hv:pong-request xmlns:hv=\"" + NS + "\"/>")},
      {"empty body", envelope("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case logs the same text, so lines left from the case before would spoil the count of
    // one.
    log.clear();
    HTTPMessage response = post(c.text);
    EXPECT_EQ(response.code, 400);
    EXPECT_EQ(response.reason, "Bad Request");
    // Faults carry the SOAP 1.2 media type, unlike the text/xml of a successful reply.
    EXPECT_EQ(response.headers.get("Content-Type"), "application/soap+xml; charset=utf-8");
    EXPECT_EQ(fault_of(response), std::make_pair(Fault::Code::CODE_SENDER, std::string("Bad document name")));
    EXPECT_EQ(log.count("SOAP Fault: env:Sender: Bad document name", 1), 1);
  }
  EXPECT_EQ(handler.calls, 0);
}

// The request has no "value", which doesn't matter here: the handler returns its error before
// reading it.
TEST_F(URLHandlerTest, AHandlerErrorBecomesASenderFaultWithItsText) {
  handler.error = "No such stream";
  HTTPMessage response = post(envelope("<hv:ping-request xmlns:hv=\"" + NS + "\"/>"));
  EXPECT_EQ(response.code, 400);
  EXPECT_EQ(fault_of(response), std::make_pair(Fault::Code::CODE_SENDER, std::string("No such stream")));
  EXPECT_NE(response.body.find("xmlns:env=\"" + SOAP12 + "\""), std::string::npos) << response.body;
  EXPECT_EQ(log.count("SOAP Fault: env:Sender: No such stream", 1), 1);
}

// An empty document name switches the name check off. The element keeps its bare name, with no hv
// prefix added, and the reply is still hv:ok.
TEST_F(URLHandlerTest, WithoutADocumentAnyBodyElementIsPassedOn) {
  EchoHandler any("", false);
  MessageTransportURLHandler any_url("/soap", any, gate);
  HTTPMessage response = post_to(any_url, envelope("<whatever/>"));
  EXPECT_EQ(any.seen, "whatever");
  EXPECT_EQ(response.code, 200);
  EXPECT_NE(response.body.find("<hv:ok"), std::string::npos) << response.body;
}

// Here there is no usable envelope to answer, so the status stands alone without a fault. A
// missing Body belongs to this group, whereas a Body that is present but empty gets a fault.
TEST_F(URLHandlerTest, TextThatIsNoSoapEnvelopeIsABadRequestWithoutABody) {
  std::string deep;
  // With Envelope and Body around them, the innermost of these 300 elements sits 302 levels deep.
  for (int i = 0; i < 300; ++i) deep += "<a>";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not XML", "stream-stop id=1"},
      {"empty", ""},
      {"foreign document", "<html><body>hello</body></html>"},
      {"envelope of another namespace", "<s:Envelope xmlns:s=\"urn:not-soap\"><s:Body/></s:Envelope>"},
      {"envelope without a body", "<s:Envelope xmlns:s=\"" + SOAP12 + "\"><s:Header/></s:Envelope>"},
      {"nested past the depth limit", envelope(deep)},
      {"unclosed", "<s:Envelope xmlns:s=\"" + SOAP12 + "\"><s:Body>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPMessage response = post(c.text);
    EXPECT_EQ(response.code, 400);
    EXPECT_EQ(response.reason, "Bad Request");
    EXPECT_EQ(response.body, "");
  }
  EXPECT_EQ(handler.calls, 0);
}

// The envelope is a good one, so the method alone can be the reason for the refusal.
TEST_F(URLHandlerTest, OnlyPostIsServed) {
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    log.clear();
    HTTPMessage response = post(envelope("<hv:ping-request xmlns:hv=\"" + NS + "\"/>"), method);
    EXPECT_EQ(response.code, 405);
    EXPECT_EQ(response.reason, "Method not allowed");
    // HTTP requires a 405 response to name the methods that are allowed.
    EXPECT_EQ(response.headers.get("Allow"), "POST");
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(log.count(std::string("SOAP server received bad request method: ") + method, 1), 1);
  }
  EXPECT_EQ(handler.calls, 0);
}

TEST_F(URLHandlerTest, OnceTheGateIsClosedTheHandlerIsNotReachedAndTheClientGetsAReceiverFault) {
  // The URL handler was given this same gate when it was built, so closing it here takes effect on
  // a handler already in service.
  gate->close();
  HTTPMessage response = post(envelope("<hv:ping-request xmlns:hv=\"" + NS + "\"/>"));
  EXPECT_EQ(handler.calls, 0);
  // A receiver fault goes out under 500, where sender faults use 400, so a client can tell a
  // closed service from a bad request.
  EXPECT_EQ(response.code, 500);
  EXPECT_EQ(fault_of(response).first, Fault::Code::CODE_RECEIVER);
}

}  // namespace

}  // namespace Torvex::SOAP
