// What every HTTP front end of sorvend (progressive HTTP, HTTP Live
// Streaming and SOAP) answers to a request without a body or without a
// version, as curl and a raw socket see it, and what becomes of the place of
// a client that leaves half a request behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/raw_client.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace {

using TestSupport::RawClient;
using TestSupport::SorvendProcess;

struct Front {
  const char* name;
  int port;
  const char* path;
  int post_code;  // what a POST without a body gets
};

class HTTPRequestsSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    for (int& port : ports) port = TestSupport::free_port(SOCK_STREAM);
    // Far beyond what a client here waits (10 s for a raw read, 20 s for
    // curl): a server that waits for more of a request fails the test. A
    // backlog for the bursts of connects.
    const std::string limits = "request-timeout=\"600\" timeout=\"600\" backlog=\"64\"";
    // None of these requests gets as far as an asset or a stream.
    const std::string body =
        "  <controllers>\n"
        "    <http><server address=\"127.0.0.1\" port=\"" +
        std::to_string(ports[0]) + "\" " + limits +
        "/></http>\n"
        "    <hls><server address=\"127.0.0.1\" port=\"" +
        std::to_string(ports[1]) + "\" " + limits +
        "/></hls>\n"
        "    <soap><http><server port=\"" +
        std::to_string(ports[2]) + "\" " + limits +
        "/></http><messages><server-status><soap url=\"/soap/server-status\"/></server-status></messages></soap>\n"
        "  </controllers>\n";
    server.start(SorvendProcess::foreground_config(body));
    fronts = {{"HTTP", ports[0], "/sample", 501},
              {"HLS", ports[1], "/sample", 501},
              {"SOAP", ports[2], "/soap/server-status", 400}};
    // The SOAP handlers are bound once the server has configured itself;
    // then a GET gets 405.
    ASSERT_TRUE(TestSupport::wait_until([&] { return TestSupport::curl(url(fronts[2])).code == 405; }, 30))
        << server.log();
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
    }
  }

  static std::string url(const Front& front) { return "http://127.0.0.1:" + std::to_string(front.port) + front.path; }

  SorvendProcess server{TestSupport::sorvend_program()};
  int ports[3] = {};
  std::vector<Front> fronts;
};

TEST_F(HTTPRequestsSorvend, RequestsWithoutABodyOrAVersionAreAnsweredAtOnce) {
  for (const Front& front : fronts) {
    SCOPED_TRACE(front.name);
    EXPECT_EQ(TestSupport::curl(url(front), "-X POST").code, front.post_code);

    // "Content-Length: 0" is no body, and the connection goes on.
    RawClient client(front.port);
    const std::string post = std::string("POST ") + front.path + " HTTP/1.1\r\n";
    EXPECT_EQ(client.request(post + "Content-Length: 0\r\n\r\n").code, front.post_code);
    // No length and "Connection: close": answered, then closed.
    EXPECT_EQ(client.request(post + "Connection: close\r\n\r\n").code, front.post_code);
    EXPECT_TRUE(client.closed_within(10000));

    RawClient versionless(front.port);
    const Torvex::Web::HTTPMessage reply = versionless.request(std::string("GET ") + front.path + "\r\n");
    EXPECT_EQ(reply.code, 400);
    EXPECT_EQ(reply.reason, "Bad Request");
    EXPECT_TRUE(versionless.closed_within(10000));
  }
}

// 32 connections (every place of one address) that each send half a request
// head and close leave their places at once, so that the address's next
// client is served, long before the request time-out.
TEST_F(HTTPRequestsSorvend, ClientsThatLeaveHalfARequestGiveUpTheirPlaces) {
  int host = 20;
  for (const Front& front : fronts) {
    SCOPED_TRACE(front.name);
    ++host;
    {
      std::vector<std::unique_ptr<RawClient>> halves;
      for (int i = 0; i < 32; ++i) {
        halves.push_back(std::make_unique<RawClient>(front.port, host));
        halves.back()->send(std::string("POST ") + front.path + " HTTP/1.1\r\nHo");
      }
    }
    // The server sees the closes as it gets to them: a client that comes
    // before may still be refused, and tries again.
    const std::string post = std::string("POST ") + front.path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    EXPECT_TRUE(TestSupport::wait_until(
        [&] {
          RawClient next(front.port, host);
          Torvex::Web::HTTPMessage reply;
          // A refused connection may be reset before the request is out.
          return ::send(next.fd, post.data(), post.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(post.size()) &&
                 next.read(reply) && reply.code == front.post_code;
        },
        30));
  }
}

}  // namespace
