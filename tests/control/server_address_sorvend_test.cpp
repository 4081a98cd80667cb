// The address a front end listens on, as an operator writes it into its
// server element, against sorvend as a real process: an address that gives
// an IPv4 address is listened on, one that gives none is refused as a port
// in use is (an Error line that names the front, the text as written and
// why), and nothing listens for that front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace {

using TestSupport::SorvendProcess;

// The local addresses of the TCP sockets that listen on `port`.
std::set<std::string> listeners(int port) {
  std::set<std::string> found;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    in_addr address{static_cast<in_addr_t>(std::stoul(local.substr(0, colon), nullptr, 16))};
    found.insert(inet_ntoa(address));
  }
  return found;
}

struct Front {
  const char* element;
  const char* server;  // as its lines name it
  int port = 0;
};

// One front of each kind, each with `address` (none given: left out of
// the configuration).
std::string config(const std::vector<Front>& fronts, const std::string& address) {
  std::string controllers;
  for (const Front& front : fronts) {
    const std::string server = "<server address=\"" + address + "\" port=\"" + std::to_string(front.port) + "\"/>";
    if (std::string(front.element) == "soap")
      controllers += "<soap><http>" + server + "</http></soap>";
    else
      controllers += std::string("<") + front.element + ">" + server + "</" + front.element + ">";
  }
  return "  <outputs><tcp id=\"tcp\"/></outputs>\n  <controllers>" + controllers + "</controllers>\n";
}

TEST(ServerAddressSorvend, AnAddressThatGivesNoIPv4AddressIsRefusedAndNothingListens) {
  std::vector<Front> fronts = {
      {"rtsp", "RTSP"}, {"http", "HTTP"}, {"hls", "HTTP Live Streaming"}, {"soap", "HTTP SOAP"}};
  for (Front& front : fronts) {
    front.port = TestSupport::free_port(SOCK_STREAM);
    ASSERT_GT(front.port, 0);
  }
  const struct {
    const char* address;
    const char* why;  // "": listened on, at 127.0.0.1
    bool soap_only;   // the media fronts would listen on every address
  } cases[] = {
      {"127.0.0.1", "", false},
      {"localhost", "", false},
      {"::1", "address \"::1\": IPv6 is not supported", false},
      {"no-such-host.invalid", "address \"no-such-host.invalid\" does not resolve", false},
      // Empty is the default, which is loopback for SOAP alone.
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("address \"") + c.address + "\"");
    std::vector<Front> tried;
    for (const Front& front : fronts)
      if (!c.soap_only || std::string(front.element) == "soap") tried.push_back(front);
    SorvendProcess server(TestSupport::sorvend_program());
    server.start(SorvendProcess::foreground_config(config(tried, c.address)));
    for (const Front& front : tried) {
      SCOPED_TRACE(front.element);
      if (*c.why == '\0') {
        EXPECT_TRUE(TestSupport::wait_until([&] { return !listeners(front.port).empty(); }, 20)) << server.log();
        EXPECT_EQ(listeners(front.port), std::set<std::string>{"127.0.0.1"});
        continue;
      }
      const std::string line =
          std::string("Can't open ") + front.server + " server on port " + std::to_string(front.port) + ": " + c.why;
      EXPECT_TRUE(server.wait_for(line)) << server.log();
      EXPECT_EQ(server.count(line), 1);
    }
    // Each front has said its last word by now; a refused one listens
    // nowhere, not on 255.255.255.255 either.
    if (*c.why != '\0') {
      for (const Front& front : tried) EXPECT_TRUE(listeners(front.port).empty()) << front.element;
      EXPECT_EQ(server.count("Starting HTTP SOAP server"), 0);
      EXPECT_EQ(server.count("beyond loopback"), 0);
    }
    // The server itself runs on, and stops as it should.
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

}  // namespace
