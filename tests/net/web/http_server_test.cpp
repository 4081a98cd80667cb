/*
 * Runs real servers on loopback ports and talks to them with the curl program and with raw
 * sockets, the latter where the exact bytes or the moment of closing matter. The fixture creates a
 * server, lets the test set limits and add handlers, and only then starts the accept thread.
 * Handlers run on the server's threads, so what they record is guarded by a mutex, and log lines
 * are looked at after the server has been stopped. The last test runs the same request loop over
 * TLS with a server class of its own.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "foundation/log/distributor.h"
#include "net/net/tcp_client.h"
#include "net/net/tcp_server_thread.h"
#include "net/net/tcp_stream.h"
#include "net/ssl_openssl/context.h"
#include "net/web/simple_http_server.h"
#include "support/command.h"
#include "support/raw_client.h"
#include "support/recording_channel.h"
#include "support/test_pki.h"
#include "support/wait.h"

using namespace Torvex;
using Web::HTTPMessage;

namespace {

// Answers with a fixed body and records which client port asked, so tests
// can tell whether requests shared a connection.
class FixedHandler : public Web::URLHandler {
public:
  FixedHandler(const std::string& pattern, std::string body_, bool result_ = true)
      : Web::URLHandler(pattern), body(std::move(body_)), result(result_) {}
  // Runs on a server thread while the test thread may be reading the lists, hence the lock. The
  // body is set before the result is returned, so a handler that reports failure has still
  // supplied one.
  bool handle_request(HTTPMessage& request, HTTPMessage& response, Torvex::SSL::ClientDetails& client) override {
    std::lock_guard<std::mutex> guard(mutex);
    ports.push_back(client.address.port);
    urls.push_back(request.url.str());
    response.body = body;
    response.headers.put("Content-Type", "text/plain");
    return result;
  }
  // Returns a copy made under the lock, so the caller can go through it while requests are still
  // coming in.
  std::vector<int> seen_ports() {
    std::lock_guard<std::mutex> guard(mutex);
    return ports;
  }
  std::vector<std::string> seen_urls() {
    std::lock_guard<std::mutex> guard(mutex);
    return urls;
  }

private:
  // Set in the constructor and not changed afterwards; the two vectors are what the mutex
  // protects.
  std::string body;
  bool result;
  std::mutex mutex;
  std::vector<int> ports;
  std::vector<std::string> urls;
};

// The order is start(), then limits and handlers, then serve(), then requests. No connection is
// accepted before serve(), so the setup in between does not race with requests.
class HTTPServerTest : public ::testing::Test {
protected:
  // Port 0 lets the system pick a free port, which is read back afterwards, so tests do not
  // collide over a fixed one.
  void start(int timeout = 10, const std::string& name = "sorvend-test", int max_threads = 8) {
    Log::logger.connect(&log);
    server = std::make_unique<Web::SimpleHTTPServer>(Net::EndPoint(Net::IPAddress(INADDR_LOOPBACK), 0), name, 16, 1,
                                                     max_threads, timeout);
    // A failed ASSERT leaves this helper only, and the calling test carries on after it.
    ASSERT_NE(server->fd, -1);
    port = server->local_endpoint().port;
  }
  void serve() {
    accept = std::make_unique<Net::TCPServerThread>(*server);
    ASSERT_TRUE(accept->start());
  }
  // The accept thread refers to the server, so it goes first. The log is disconnected last and
  // thus catches what is logged during shutdown. Tests that check the log call this themselves,
  // and TearDown then calls it once more on empty pointers.
  void stop() {
    accept.reset();
    server.reset();
    Log::logger.disconnect(&log);
  }
  void TearDown() override { stop(); }

  // The server takes ownership. The returned pointer is for looking at what was recorded and must
  // not be used after stop().
  FixedHandler* add(const std::string& pattern, const std::string& body, bool result = true) {
    auto handler = std::make_unique<FixedHandler>(pattern, body, result);
    FixedHandler* added = handler.get();
    server->add_handler(std::move(handler));
    return added;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // --noproxy keeps proxy settings in the environment from diverting loopback requests, and
  // --max-time turns a server that hangs into a failure after 10 seconds.
  std::string curl(const std::string& args) {
    std::string out;
    EXPECT_EQ(TestSupport::run_command("curl -s -S --noproxy '*' --max-time 10 " + args, out), 0) << out;
    return out;
  }
  // Goes through the messages without a lock, so call it after stop(), when the server no longer
  // adds any.
  bool logged(const std::string& text) {
    for (auto& m : log.messages)
      if (m.text.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the accept thread goes before the server it refers
  // to, and the log outlives both.
  TestSupport::RecordingChannel log;
  std::unique_ptr<Web::SimpleHTTPServer> server;
  std::unique_ptr<Net::TCPServerThread> accept;
  int port = 0;
};

using TestSupport::RawClient;

TEST_F(HTTPServerTest, CurlSeesDateServerAndBody) {
  start();
  add("/hello", "hi there");
  serve();
  std::string out = curl("-i " + url("/hello"));
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Server: sorvend-test\r\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
      << out;
  EXPECT_NE(out.find("Content-Length: 8\r\n"), std::string::npos) << out;
  // "hi there" is 8 characters, so this also checks that the body agrees with the Content-Length
  // above.
  EXPECT_EQ(out.substr(out.size() - 8), "hi there");
  stop();
  EXPECT_TRUE(logged("HTTP/1.1 request: GET from 127.0.0.1:"));
  EXPECT_TRUE(logged("Response: 200 OK"));
}

TEST_F(HTTPServerTest, NoServerHeaderWithoutName) {
  // An empty name leaves the Server header out altogether, while Date is still sent.
  start(10, "");
  add("*", "x");
  serve();
  std::string out = curl("-i " + url("/"));
  EXPECT_EQ(out.find("Server:"), std::string::npos) << out;
  EXPECT_NE(out.find("Date:"), std::string::npos) << out;
}

TEST_F(HTTPServerTest, KeepAliveReusesTheConnection) {
  start();
  auto* handler = add("*", "same");
  serve();
  // All three addresses go to one curl process, which reuses a connection if the server keeps it
  // open. Separate calls could not show this, as each would connect anew.
  std::string out = curl(url("/a") + " " + url("/b") + " " + url("/c"));
  EXPECT_EQ(out, "samesamesame");
  auto ports = handler->seen_ports();
  ASSERT_EQ(ports.size(), 3u);
  // A client port belongs to one connection, so equal ports mean that the requests shared it.
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(HTTPServerTest, Http10KeepsAliveOnlyWhenAsked) {
  start();
  auto* handler = add("*", "old");
  serve();
  // -0 makes curl speak HTTP/1.0, where a connection ends after one answer unless both sides say
  // otherwise. The server has to confirm with its own Connection header.
  std::string out = curl("-0 -i -H 'Connection: Keep-Alive' " + url("/a") + " " + url("/b"));
  EXPECT_NE(out.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: Keep-Alive\r\n"), std::string::npos) << out;
  auto ports = handler->seen_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);

  out = curl("-0 -i " + url("/c") + " " + url("/d"));
  EXPECT_EQ(out.find("Connection:"), std::string::npos) << out;
  ports = handler->seen_ports();
  // The handler's list still holds the two ports from the first run, so this run's are at 2 and 3.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_NE(ports[2], ports[3]);
}

TEST_F(HTTPServerTest, Http11CloseEndsTheConnection) {
  start();
  add("*", "bye");
  serve();
  RawClient c(port);
  // Upper case on purpose: the value is matched whatever its case. Without the header, an HTTP/1.1
  // connection would stay open.
  c.send("GET /x HTTP/1.1\r\nConnection: CLOSE\r\n\r\n");
  HTTPMessage r;
  ASSERT_TRUE(c.read(r));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "bye");
  EXPECT_TRUE(c.closed_within(10000));
}

TEST_F(HTTPServerTest, HeadSendsLengthButNoBody) {
  start();
  add("*", "twelve bytes");
  serve();
  RawClient c(port);
  c.send("HEAD /x HTTP/1.0\r\n\r\n");
  // Reading to the end returns because an HTTP/1.0 request without keep-alive closes the
  // connection. The raw bytes are needed to show that nothing follows the blank line.
  const std::string all = c.read_to_end();
  EXPECT_EQ(all.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(all.find("Content-Length: 12\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 4), "\r\n\r\n") << all;
}

TEST_F(HTTPServerTest, OtherVersionsGet505AndSkipTheHandler) {
  start();
  auto* handler = add("*", "never");
  serve();
  // The version is compared exactly, so "http/1.1" in lower case is refused too. The answer
  // carries the server's own version and not the one that was asked for.
  for (const char* version : {"HTTP/2.0", "http/1.1", "RTSP/1.0"}) {
    RawClient c(port);
    c.send(std::string("GET /x ") + version + "\r\n\r\n");
    HTTPMessage r;
    ASSERT_TRUE(c.read(r)) << version;
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.code, 505);
    EXPECT_EQ(r.reason, "HTTP Version not supported");
    EXPECT_TRUE(c.closed_within(10000));
  }
  // On a persistent connection the next request is still served.
  RawClient c(port);
  // All three requests are sent at once. The first makes the connection persistent, so the 505 in
  // the middle must neither end it nor lose the third request, which then asks for the close.
  c.send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/9.9\r\n\r\nGET /3 HTTP/1.1\r\nConnection: close\r\n\r\n");
  HTTPMessage r1, r2, r3;
  ASSERT_TRUE(c.read(r1) && c.read(r2) && c.read(r3));
  EXPECT_EQ(r1.code, 200);
  EXPECT_EQ(r2.code, 505);
  EXPECT_EQ(r3.code, 200);
  EXPECT_EQ(handler->seen_urls(), (std::vector<std::string>{"/1", "/3"}));
}

TEST_F(HTTPServerTest, DispatchByPatternIn404) {
  start();
  auto* soap = add("/soap*", "soap");
  auto* rest = add("*", "rest");
  serve();
  // Both patterns fit /soap/x and the one added first answers. The counts below show that each
  // request went to a single handler.
  EXPECT_EQ(curl(url("/soap/x")), "soap");
  EXPECT_EQ(curl(url("/other")), "rest");
  EXPECT_EQ(soap->seen_urls().size(), 1u);
  EXPECT_EQ(rest->seen_urls().size(), 1u);
}

TEST_F(HTTPServerTest, UnmatchedUrlsGet404) {
  start();
  add("/soap", "soap");
  serve();
  // Without a "*" the pattern has to match the whole address: a query string, another case or a
  // shorter path is enough to miss.
  for (const char* path : {"/soap?x", "/SOAP", "/"}) {
    std::string out = curl("-i " + url(path));
    EXPECT_NE(out.find("HTTP/1.1 404 Not found\r\n"), std::string::npos) << path << out;
  }
  EXPECT_EQ(curl(url("/soap")), "soap");
  stop();
  EXPECT_TRUE(logged("HTTP error: 404 Not found"));
}

TEST_F(HTTPServerTest, FailingHandlerGives500WithItsBody) {
  start();
  // A handler that returns false turns the answer into a 500, but the body it filled in is still
  // sent.
  add("*", "partial", false);
  serve();
  std::string out = curl("-i " + url("/"));
  EXPECT_NE(out.find("HTTP/1.1 500 Server Failure\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 7), "partial");
  stop();
  EXPECT_TRUE(logged("Handler failed - sending 500"));
}

TEST_F(HTTPServerTest, PostBodiesReachTheHandlerWithinTheLimit) {
  start();
  server->max_body = 10;
  // Sends the request body back, so the reply shows how much of it reached the handler.
  struct Echo : Web::URLHandler {
    Echo() : Web::URLHandler("*") {}
    bool handle_request(HTTPMessage& request, HTTPMessage& response, Torvex::SSL::ClientDetails&) override {
      response.body = request.body;
      return true;
    }
  };
  server->add_handler(std::make_unique<Echo>());
  serve();
  EXPECT_EQ(curl("--data-binary 0123456789 " + url("/")), "0123456789");
  // Eleven bytes against a limit of 10. curl throws the body away and prints just the status code.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --data-binary 0123456789A " + url("/")), "413");
}

// A request over a limit, or with a request line the server cannot take,
// gets an answer that says which at once (even with no header block after
// the line), then the connection closes; the server serves on.
TEST_F(HTTPServerTest, RequestsItCannotTakeAreAnsweredThenClosed) {
  start();
  server->max_body = 10;
  // Far beyond a read's 10 s, so that waiting for more is a failure.
  server->request_timeout = 600;
  auto* handler = add("*", "fine");
  serve();
  std::string many_headers;
  // Uses <= to make one header more than the limit allows.
  for (int i = 0; i <= static_cast<int>(Web::MIMEHeaders::default_max_headers); ++i) many_headers += "X-N: 1\r\n";
  const std::string long_text(9000, 'a');
  // The answer takes its version from the request once the request line has been read, so the long
  // header gets HTTP/1.0. The long request line also says HTTP/1.0, but it is refused before that
  // counts, and the answer falls back to HTTP/1.1.
  struct Case {
    const char* name;
    std::string request;
    int code;
    const char* reason;
    const char* version;  // of the answer
  } cases[] = {
      {"BodyByLength", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789A", 413, "Payload Too Large",
       "HTTP/1.1"},
      {"ChunkedBody", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n0123456789A\r\n0\r\n\r\n", 413,
       "Payload Too Large", "HTTP/1.1"},
      {"LongHeaderLine", "GET / HTTP/1.0\r\nX-Long: " + long_text + "\r\n\r\n", 431, "Request Header Fields Too Large",
       "HTTP/1.0"},
      {"TooManyHeaderLines", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", 431, "Request Header Fields Too Large",
       "HTTP/1.1"},
      {"LongRequestLine", "GET /" + long_text + " HTTP/1.0\r\n\r\n", 400, "Bad Request", "HTTP/1.1"},
      {"NoVersion", "GET /x\r\n", 400, "Bad Request", "HTTP/1.1"},
      {"NoVersionLF", "GET /x\n", 400, "Bad Request", "HTTP/1.1"},
      {"OneWord", "NONSENSE\r\n\r\n", 400, "Bad Request", "HTTP/1.1"},
      {"AfterAnEmptyLine", "\r\nGET\r\n", 400, "Bad Request", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    client.send(c.request);
    HTTPMessage reply;
    ASSERT_TRUE(client.read(reply));
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(reply.version, c.version);
    // The close is announced as well as carried out, so the client knows not to send another
    // request.
    EXPECT_EQ(reply.headers.get("connection"), "close");
    EXPECT_TRUE(client.closed_within(10000));
  }
  EXPECT_EQ(curl(url("/")), "fine");
  // The curl request just above is the only one the handler saw; each refused one was answered
  // without it.
  EXPECT_EQ(handler->seen_urls(), std::vector<std::string>{"/"});
  stop();
  for (const Case& c : cases) EXPECT_TRUE(logged("HTTP error: " + std::to_string(c.code) + " " + c.reason)) << c.name;
}

TEST_F(HTTPServerTest, IdlePersistentConnectionTimesOut) {
  // Time-outs of one second, so the idle connection ends well within the 10 seconds allowed below.
  start(1);
  add("*", "x");
  serve();
  RawClient c(port);
  // HTTP/1.1 with no Connection header is persistent, so after the answer the server waits for
  // another request that never comes.
  c.send("GET / HTTP/1.1\r\n\r\n");
  HTTPMessage r;
  ASSERT_TRUE(c.read(r));
  EXPECT_TRUE(c.closed_within(10000)) << "the server ends the idle connection after a second";
  stop();
  EXPECT_TRUE(logged("HTTP/1.1 persistent connection started"));
  EXPECT_TRUE(logged("Persistent connection from 127.0.0.1:"));
  EXPECT_TRUE(logged(" now closed"));
}

// A request without a body gets its answer at once, whether it says so with
// "Content-Length: 0" or says nothing: the server never waits for the end
// of the connection, which the client would keep open for the answer.
TEST_F(HTTPServerTest, PostsWithoutABodyAreAnsweredAtOnce) {
  start();
  // Far beyond a read's 10 s, so that waiting for more is a failure.
  server->request_timeout = 600;
  server->idle_timeout = 600;
  add("*", "answer");
  serve();
  struct Case {
    const char* name;
    std::string request;
    // Whether the connection should survive the answer: yes for plain HTTP/1.1, no with
    // "Connection: close" or for HTTP/1.0 without keep-alive.
    bool stays_open;
  } cases[] = {
      {"LengthZero", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"NoLength", "POST /x HTTP/1.1\r\n\r\n", true},
      {"NoLengthClose", "POST /x HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"NoLength10", "POST /x HTTP/1.0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    const HTTPMessage reply = client.request(c.request);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, "answer");
    if (!c.stays_open) {
      EXPECT_TRUE(client.closed_within(10000));
      continue;
    }
    // What follows on the connection is the next request, not a body.
    EXPECT_EQ(client.request("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n").code, 200);
  }
  // curl sends no body and no length here, the same as the NoLength row but from a real client.
  EXPECT_EQ(curl("-X POST " + url("/x")), "answer");
}

// A body that stops part way, until the request time-out or the read
// time-out ends it, is not what the client meant to send: no handler sees
// it, and the connection closes without an answer.
TEST_F(HTTPServerTest, ABodyCutShortReachesNoHandler) {
  // Covers both ways of waiting for the rest of a body, since each has its own time-out to end it.
  // Each pass builds a new server and stops it at the end, because start() replaces the old one.
  for (bool parks : {true, false}) {
    SCOPED_TRACE(parks ? "parked" : "on a worker throughout");
    start(1);
    server->parks_connections = parks;
    server->request_timeout = 1;
    auto* handler = add("*", "never");
    serve();
    RawClient client(port);
    // Announces 10 bytes and sends 5, then keeps the connection open, so a time-out has to end the
    // wait.
    client.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    EXPECT_TRUE(client.closed_within(10000));
    EXPECT_EQ(client.read_to_end(), "");
    // Checked before stop(), which destroys the server and the handler with it.
    EXPECT_TRUE(handler->seen_urls().empty());
    stop();
  }
}

// Clients that have sent a head and part of its body wait without a
// worker: with more of them than workers, other requests are served, and
// a body that is finished is read whole.
TEST_F(HTTPServerTest, RequestsAwaitingTheirBodyHoldNoWorker) {
  // Two workers at most, against six slow clients below.
  start(10, "sorvend-test", 2);
  server->request_timeout = 600;
  struct Echo : Web::URLHandler {
    Echo() : Web::URLHandler("*") {}
    bool handle_request(HTTPMessage& request, HTTPMessage& response, Torvex::SSL::ClientDetails&) override {
      // "none" tells a request without a body from a reply that came back empty by mistake.
      response.body = request.body.empty() ? "none" : request.body;
      return true;
    }
  };
  server->add_handler(std::make_unique<Echo>());
  serve();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    // Odd clients announce a length and even ones use chunks, so both kinds of framing have to be
    // able to wait. Each has sent 5 bytes of its body.
    slow.back()->send(i % 2 ? "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234"
                            : "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n");
  }
  // If a waiting client held a worker, the six would use up both and these requests would run into
  // curl's time limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(url("/")), "none");
  // Client 1 needs just the other 5 bytes. Client 0 needs a second chunk and the zero chunk that
  // ends the body. The other four stay unfinished and are dropped when the test body ends, before
  // the server is stopped.
  slow[1]->send("56789");
  slow[0]->send("5\r\n56789\r\n0\r\n\r\n");
  for (int i : {0, 1}) {
    HTTPMessage reply;
    ASSERT_TRUE(slow[static_cast<size_t>(i)]->read(reply)) << i;
    EXPECT_EQ(reply.body, "0123456789") << i;
  }
}

TEST_F(HTTPServerTest, Http10PersistenceFollowsEachRequest) {
  start();
  add("*", "x");
  serve();
  RawClient c(port);
  // Each request decides anew: the first two ask to stay open, in different case, and the third
  // does not, so the connection ends after its answer.
  c.send(
      "GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n"
      "GET /3 HTTP/1.0\r\n\r\n");
  HTTPMessage r1, r2, r3;
  ASSERT_TRUE(c.read(r1) && c.read(r2) && c.read(r3));
  // The server replies in its own spelling whatever the request used, and sends no Connection
  // header with the last answer.
  EXPECT_EQ(r1.headers.get("connection"), "Keep-Alive");
  EXPECT_EQ(r2.headers.get("connection"), "Keep-Alive");
  EXPECT_EQ(r3.headers.get("connection"), "");
  EXPECT_TRUE(c.closed_within(10000));
  stop();
  EXPECT_TRUE(logged("HTTP/1.0 persistent connection started"));
  EXPECT_TRUE(logged(" continues"));
  EXPECT_TRUE(logged("HTTP/1.0 persistent connection from 127.0.0.1:"));
  EXPECT_TRUE(logged(" closed"));
}

namespace {

// Answers with the client's details as the TLS layer gave them.
class WhoServer : public Web::HTTPServer {
public:
  explicit WhoServer(Torvex::SSL::Context* context)
      : Web::HTTPServer(context, Net::EndPoint(Net::IPAddress(INADDR_LOOPBACK), 0), "tls-test", 8, 1, 4, 10) {}
  // Shuts down here and not in the base class destructor, because by then a virtual call would no
  // longer reach this class's handle_request().
  ~WhoServer() override { shutdown(); }
  bool handle_request(HTTPMessage&, HTTPMessage& response, Torvex::SSL::ClientDetails& client, Torvex::SSL::TCPSocket&,
                      Net::TCPStream&) override {
    // The brackets make an empty name visible in the output.
    response.body = "cn=[" + client.cert_cn + "]";
    return true;
  }
};

}  // namespace

TEST(HTTPServerTLS, ServesTheSameLoopOverTLS) {
  const auto& pki = TestSupport::TestPKI::get();
  SSL_OpenSSL::Context context;
  ASSERT_TRUE(context.use_private_key(pki.text("server.key"), ""));
  ASSERT_TRUE(context.use_certificate(pki.text("server.pem")));
  // Declared after the context it points to and before the accept thread, so that destruction runs
  // in the opposite order: thread, server, context.
  WhoServer server(&context);
  ASSERT_NE(server.fd, -1);
  Net::TCPServerThread accept(server);
  ASSERT_TRUE(accept.start());
  const std::string port = std::to_string(server.local_endpoint().port);
  const std::string curl = "curl -s -S --noproxy '*' --max-time 10 ";

  std::string out;
  ASSERT_EQ(TestSupport::run_command(curl + "--cacert " + pki.path("ca.pem") + " --resolve localhost:" + port +
                                         ":127.0.0.1 https://localhost:" + port + "/a https://localhost:" + port + "/b",
                                     out),
            0)
      << out;
  // curl presents no certificate of its own, so the client name is empty in both answers.
  EXPECT_EQ(out, "cn=[]cn=[]");
  // A plain HTTP client gets no answer from the TLS server.
  EXPECT_NE(TestSupport::run_command(curl + "http://127.0.0.1:" + port + "/", out), 0);
}

}  // namespace
