// The SOAP HTTP server as curl sees it: handlers bound through the broker,
// the guard on addresses beyond loopback, access lists, TLS client
// certificates, and a shut-down that leaves no request reaching a deleted
// handler.
#include "messaging/soap/http_transport_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/init/new_factory.h"
#include "messaging/message/broker.h"
#include "messaging/soap/namespaces.h"
#include "net/ssl_openssl/context.h"
#include "support/curl.h"
#include "support/log_capture.h"
#include "support/raw_client.h"
#include "support/sorvend_process.h"
#include "support/test_pki.h"
#include "support/wait.h"
#include "support/xml_text.h"

namespace {

using TestSupport::curl_post;
using TestSupport::CurlReply;
using TestSupport::RawClient;
using Torvex::Message::Broker;
using Torvex::SOAP::HTTPTransportServer;
using Torvex::XML::Element;

const std::string NS = "urn:test:hv";

// Keeps "ping" requests waiting while `held`, so a test can act while one
// is inside the handler.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int inside = 0;
};
Hold hold;

// "ping": answers hv:ok, or the request's "fail" attribute as its error.
class Ping : public Torvex::Message::Handler {
public:
  explicit Ping(Element& config) : Handler(config.name, "ping", false, "hv", NS) {}
  std::string handle_message(Element& request, Element&) override {
    std::unique_lock<std::mutex> guard(hold.mutex);
    ++hold.inside;
    hold.changed.notify_all();
    hold.changed.wait(guard, [] { return !hold.held; });
    --hold.inside;
    // Reads the handler's own fields: a call into a deleted handler shows.
    return document == "ping" ? request.get_attr("fail") : "corrupt";
  }
};

std::string ping_envelope(const std::string& attributes = "") {
  return "<s:Envelope xmlns:s=\"" + std::string(Torvex::SOAP::ENVELOPE_12) + "\"><s:Body><p:ping-request xmlns:p=\"" +
         NS + "\" " + attributes + "/></s:Body></s:Envelope>";
}

class HTTPTransportServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    broker.handler_registry.add("ping", &factory);
    port = TestSupport::free_port(SOCK_STREAM);
  }
  void TearDown() override {
    broker.shutdown();
    soap.reset();
  }

  // The server from its element's children (the "server" element is
  // written with the free port unless given), then the handlers.
  void start(const std::string& children, const std::string& messages, const HTTPTransportServer::TLS& tls = {}) {
    config = TestSupport::parse_xml("<http>" + children + "</http>");
    soap = std::make_unique<HTTPTransportServer>(*config, broker, "test SOAP server", tls);
    auto parsed = TestSupport::parse_xml("<messages>" + messages + "</messages>");
    broker.configure(*parsed);
  }
  std::string server_element(const std::string& attributes = "") const {
    return "<server address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" " + attributes + "/>";
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  bool has_soap_transport() const { return broker.get_transports().count("soap") > 0; }

  TestSupport::LogCapture log;
  Torvex::Init::NewFactory<Torvex::Message::Handler, Ping, Element&> factory;
  Broker broker;
  std::unique_ptr<Element> config;
  std::unique_ptr<HTTPTransportServer> soap;
  int port = 0;
};

TEST_F(HTTPTransportServerTest, ServesBoundHandlersToCurl) {
  start(server_element(), "<ping><soap url=\"/soap/ping\"/></ping>");
  ASSERT_NE(soap->get_server(), nullptr);
  EXPECT_EQ(log.count("Starting HTTP SOAP server at 127.0.0.1:" + std::to_string(port), 2), 1);

  CurlReply reply = curl_post(url("/soap/ping"), ping_envelope());
  EXPECT_EQ(reply.code, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "text/xml; charset=utf-8");
  EXPECT_NE(reply.body.find("<hv:ok xmlns:hv=\"" + NS + "\"/>"), std::string::npos) << reply.body;

  const struct {
    const char* what;
    std::string path, body, options;
    int code;
  } cases[] = {
      {"handler error", "/soap/ping", ping_envelope("fail=\"No such stream\""), "", 400},
      {"no pattern matches", "/other", ping_envelope(), "", 404},
      {"GET", "/soap/ping", "", "-G", 405},
      {"not SOAP", "/soap/ping", "<a/>", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(curl_post(url(c.path), c.body, c.options).code, c.code);
  }
  // A client that fails on an HTTP error status sees the fault as a failure.
  EXPECT_NE(curl_post(url("/soap/ping"), ping_envelope("fail=\"x\""), "--fail").exit_status, 0);
}

TEST_F(HTTPTransportServerTest, WithoutAPortThereIsNoServerAndNoTransport) {
  for (const std::string children : {"", "<server address=\"127.0.0.1\"/>", "<server port=\"0\"/>",
                                     "<server port=\"\"/>", "<server port=\" 00\"/>"}) {
    SCOPED_TRACE(children);
    log.clear();
    start(children, "<ping><soap url=\"/soap/ping\"/></ping>");
    EXPECT_EQ(soap->get_server(), nullptr);
    EXPECT_FALSE(has_soap_transport());
    EXPECT_EQ(log.count("Starting HTTP SOAP server"), 0);
    EXPECT_EQ(log.count("No matching message transport: soap", 1), 1);
    broker.shutdown();
  }
}

// 192.0.2.1 lies beyond loopback and on no interface here: a server allowed
// there is made, cannot listen, and says so.
TEST_F(HTTPTransportServerTest, BeyondLoopbackOnlyAnAccessListOrClientCertificatesLetTheServerStart) {
  Torvex::SSL_OpenSSL::Context context;
  const std::string access = "<access><resources><resource name=\"*\"><allow/></resource></resources></access>";
  const struct {
    const char* what;
    std::string address, server_attributes, children;
    HTTPTransportServer::TLS tls;
    bool made;
  } cases[] = {
      {"no guard", "192.0.2.1", "", "", {}, false},
      {"every interface, no guard", "0.0.0.0", "", "", {}, false},
      {"access list", "192.0.2.1", "", access, {}, true},
      {"TLS verifying clients", "192.0.2.1", "tls=\"yes\"", "", {&context, true}, true},
      {"TLS not verifying clients", "192.0.2.1", "tls=\"yes\"", "", {&context, false}, false},
      {"verifying context, TLS not asked for", "192.0.2.1", "", "", {&context, true}, false},
      {"TLS asked for, none set up", "127.0.0.1", "tls=\"yes\"", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    start("<server address=\"" + c.address + "\" port=\"" + std::to_string(port) + "\" " + c.server_attributes + "/>" +
              c.children,
          "<ping><soap url=\"/soap/ping\"/></ping>", c.tls);
    EXPECT_EQ(soap->get_server() != nullptr, c.made);
    EXPECT_EQ(has_soap_transport(), c.made);
    if (c.made) {
      EXPECT_EQ(log.count("Can't open HTTP SOAP server at " + c.address, 1), 1);
    } else {
      EXPECT_EQ(log.count("not started", 1) + log.count("refused: beyond loopback it needs an access list", 1), 1);
    }
    broker.shutdown();
    soap.reset();
  }
}

// 255.255.255.255, all that an address that gives none leaves, lies beyond
// loopback: whatever guard is configured, such an address is refused first,
// and no server is made.
TEST_F(HTTPTransportServerTest, AnAddressThatGivesNoIPv4AddressIsRefusedBeforeAnyGuard) {
  Torvex::SSL_OpenSSL::Context context;
  const std::string access = "<access><resources><resource name=\"*\"><allow/></resource></resources></access>";
  const struct {
    const char* address;
    std::string server_attributes, children;
    HTTPTransportServer::TLS tls;
    const char* why;
  } cases[] = {
      {"::1", "", "", {}, "address \"::1\": IPv6 is not supported"},
      {"::1", "", access, {}, "address \"::1\": IPv6 is not supported"},
      {"255.255.255.255", "tls=\"yes\"", "", {&context, true}, "address \"255.255.255.255\" is the broadcast address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + c.children);
    log.clear();
    start("<server address=\"" + std::string(c.address) + "\" port=\"" + std::to_string(port) + "\" " +
              c.server_attributes + "/>" + c.children,
          "<ping><soap url=\"/soap/ping\"/></ping>", c.tls);
    EXPECT_EQ(soap->get_server(), nullptr);
    EXPECT_FALSE(has_soap_transport());
    EXPECT_EQ(log.count("Can't open HTTP SOAP server on port " + std::to_string(port) + ": " + c.why, 1), 1);
    EXPECT_EQ(log.count("Starting HTTP SOAP server"), 0);
    broker.shutdown();
    soap.reset();
  }
}

// A port that is not a whole number from 1 to 65535, nor the 0 that turns
// the server off, is refused by name: no server on a port the system picks.
TEST_F(HTTPTransportServerTest, APortThatNamesNoneIsRefused) {
  for (const char* text : {"abc", "80x", "70000", "-1", "8090 8091"}) {
    SCOPED_TRACE(text);
    log.clear();
    start("<server address=\"127.0.0.1\" port=\"" + std::string(text) + "\"/>",
          "<ping><soap url=\"/soap/ping\"/></ping>");
    EXPECT_EQ(soap->get_server(), nullptr);
    EXPECT_FALSE(has_soap_transport());
    EXPECT_EQ(log.count("Can't open HTTP SOAP server on port " + std::string(text) + ": port \"" + text +
                            "\" is not a whole number from 1 to 65535 - not started",
                        1),
              1);
    EXPECT_EQ(log.count("Starting HTTP SOAP server"), 0);
    broker.shutdown();
    soap.reset();
  }
}

// The list is checked on the URL that the patterns match, so a query or an
// escape cannot reach a handler under a name the list does not know.
TEST_F(HTTPTransportServerTest, TheAccessListDecidesEachRequestByUrlAndAddress) {
  start(server_element() +
            "<access><resources>"
            "<resource name=\"/soap/open\"><allow address=\"127.0.0.0/8\"/></resource>"
            "<resource name=\"/soap/elsewhere\"><allow address=\"10.0.0.0/8\"/></resource>"
            "</resources></access>",
        "<ping><soap url=\"/soap/open*\"/><soap url=\"/soap/elsewhere\"/><soap url=\"/soap/unlisted\"/></ping>");
  EXPECT_EQ(curl_post(url("/soap/open"), ping_envelope()).code, 200);
  for (const char* path : {"/soap/elsewhere", "/soap/unlisted", "/soap/open?x=1", "/soap/open%20"}) {
    SCOPED_TRACE(path);
    CurlReply reply = curl_post(url(path), ping_envelope());
    EXPECT_EQ(reply.code, 403);
    EXPECT_EQ(log.count(std::string(" for ") + path + " refused by the access list", 1), 1);
  }
  EXPECT_EQ(hold.inside, 0);
}

TEST_F(HTTPTransportServerTest, OverTLSTheClientCertificateNamesTheUserOfTheAccessList) {
  const auto& pki = TestSupport::TestPKI::get();
  Torvex::SSL_OpenSSL::Context context;
  ASSERT_TRUE(context.use_private_key(pki.text("server.key"), ""));
  ASSERT_TRUE(context.use_certificate(pki.text("server.pem")));
  context.enable_peer_verification(true);
  context.set_verify_paths(pki.path("ca.pem"), "");
  start(server_element("tls=\"yes\"") +
            "<access><resources><resource name=\"/soap/*\"><allow user=\"alice\"/></resource></resources></access>",
        "<ping><soap url=\"/soap/ping\"/></ping>", {&context, true});

  const std::string tls =
      "--cacert " + pki.path("ca.pem") + " --resolve localhost:" + std::to_string(port) + ":127.0.0.1 ";
  const std::string https = "https://localhost:" + std::to_string(port) + "/soap/ping";
  const std::string alice = "--cert " + pki.path("client.pem") + " --key " + pki.path("client.key");
  EXPECT_EQ(curl_post(https, ping_envelope(), tls + alice).code, 200);
  // No certificate: the handshake fails and no response comes.
  CurlReply anonymous = curl_post(https, ping_envelope(), tls);
  EXPECT_NE(anonymous.exit_status, 0);
  EXPECT_EQ(anonymous.code, 0);
  EXPECT_EQ(curl_post(url("/soap/ping"), ping_envelope()).code, 0);  // plain HTTP gets nothing
}

TEST_F(HTTPTransportServerTest, ABodyOverTheCapIsNotRead) {
  start(server_element("max-body=\"1024\""), "<ping><soap url=\"/soap/ping\"/></ping>");
  const std::string padding(4096, ' ');
  CurlReply reply = curl_post(url("/soap/ping"), ping_envelope() + padding);
  EXPECT_EQ(reply.code, 413);
  EXPECT_EQ(curl_post(url("/soap/ping"), ping_envelope() + padding.substr(0, 100)).code, 200);
}

// Connections that send nothing, or a head and half a body, wait without a
// worker, and a crowd of both, more than the workers and than one address
// may hold, does not keep the operator's call out: on loopback, which every
// local client shares, no limit per address applies by default, and with
// one the idle connections of the operator's address give way to it.
TEST_F(HTTPTransportServerTest, ACrowdOfWaitingConnectionsLeavesTheOperatorServed) {
  const struct {
    std::string limits;
    int held;  // connections of the crowd the server keeps
  } cases[] = {{"", 64}, {"max-per-address=\"8\"", 8 + 24}};
  for (const auto& [limits, held] : cases) {
    SCOPED_TRACE(limits);
    // Far beyond curl's 10 s, so that a crowd that holds the server until
    // it times out fails the calls.
    start(server_element("request-timeout=\"600\" " + limits), "<ping><soap url=\"/soap/ping\"/></ping>");
    const std::string body = ping_envelope();
    std::vector<std::unique_ptr<RawClient>> idle, trickling;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(port));
    for (int i = 0; i < 24; ++i) {
      trickling.push_back(std::make_unique<RawClient>(port, 2 + i % 6));
      trickling.back()->send("POST /soap/ping HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             body.substr(0, body.size() / 2));
    }
    // The operator comes once the crowd has been taken in.
    ASSERT_TRUE(TestSupport::wait_until([&, kept = held] { return soap->get_server()->open_connections() == kept; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(curl_post(url("/soap/ping"), body).code, 200) << i;
    // One that finishes its body is answered.
    trickling[5]->send(body.substr(body.size() / 2));
    Torvex::Web::HTTPMessage reply;
    ASSERT_TRUE(trickling[5]->read(reply));
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(hold.inside, 0);
    broker.shutdown();
    soap.reset();
  }
}

// Connections are released by the request time-out whether they trickle
// their head or their body.
TEST_F(HTTPTransportServerTest, TheRequestTimeOutReleasesTricklingConnections) {
  start(server_element("request-timeout=\"1\""), "<ping><soap url=\"/soap/ping\"/></ping>");
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 12; ++i) {
    trickling.push_back(std::make_unique<RawClient>(port, 2 + i % 3));
    trickling.back()->send(i % 2 ? "POST /soap/ping HTTP/1.1\r\nHost:"
                                 : "POST /soap/ping HTTP/1.1\r\nContent-Length: 10\r\n\r\n<");
  }
  for (auto& client : trickling) EXPECT_TRUE(client->closed_within(8000));
  EXPECT_TRUE(TestSupport::wait_until([&] { return soap->get_server()->open_connections() == 0; }));
  EXPECT_EQ(log.count("not complete within 1 s - closing", 1), 12);
}

// The broker deletes its handlers while the HTTP server still serves: a call
// in progress finishes first, and a later request gets a fault, never a
// deleted handler (AddressSanitizer would see that).
TEST_F(HTTPTransportServerTest, ShutdownWaitsForCallsInProgressAndRefusesLaterOnes) {
  start(server_element(), "<ping><soap url=\"/soap/ping\"/></ping>");
  {
    std::lock_guard<std::mutex> guard(hold.mutex);
    hold.held = true;
  }
  CurlReply in_progress;
  std::thread client([&] { in_progress = curl_post(url("/soap/ping"), ping_envelope()); });
  bool entered = false;
  {
    std::unique_lock<std::mutex> guard(hold.mutex);
    entered = hold.changed.wait_for(guard, std::chrono::seconds(20), [] { return hold.inside == 1; });
  }
  std::atomic<bool> shut{false};
  std::thread shutter([&] {
    broker.shutdown();
    shut = true;
  });
  {
    std::lock_guard<std::mutex> guard(hold.mutex);
    hold.held = false;
    hold.changed.notify_all();
  }
  shutter.join();
  client.join();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(shut);
  EXPECT_EQ(in_progress.code, 200) << in_progress.body;

  CurlReply late = curl_post(url("/soap/ping"), ping_envelope());
  EXPECT_EQ(late.code, 500);
  EXPECT_NE(late.body.find("env:Receiver"), std::string::npos) << late.body;
}

}  // namespace
