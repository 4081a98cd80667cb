// The address a front end listens on, as an operator writes it into its
// server element, against sorvend as a real process: an address that gives
// an IPv4 address is listened on, one that gives none is refused as a port
// in use is (an Error line that names the front, the text as written and
// why), and nothing listens for that front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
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

// The TCP sockets of process `pid` that listen, by their local ports.
std::multiset<int> listening_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::multiset<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && inodes.count(inode))
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
  }
  return ports;
}

// One front of one server, on a port of its own.
struct Front {
  std::string element;  // rtsp, http, hls, soap
  std::string address;
  std::string why;  // "": listened on, at 127.0.0.1
  int port = 0;
  std::string port_text;  // as written; "": `port`

  // As its lines name it.
  std::string server() const {
    if (element == "rtsp") return "RTSP";
    if (element == "http") return "HTTP";
    if (element == "hls") return "HTTP Live Streaming";
    return "HTTP SOAP";
  }
  std::string written_port() const { return port_text.empty() ? std::to_string(port) : port_text; }
  std::string config(int n) const {
    const std::string server_element = "<server address=\"" + address + "\" port=\"" + written_port() + "\"/>";
    const std::string id = " id=\"" + element + "-" + std::to_string(n) + "\"";
    if (element == "soap") return "<soap" + id + "><http>" + server_element + "</http></soap>";
    return "<" + element + id + ">" + server_element + "</" + element + ">";
  }
};

// Every front of each kind with each address, all in one server, which goes
// on serving with those it could open.
TEST(ServerAddressSorvend, AnAddressThatGivesNoIPv4AddressIsRefusedAndNothingListens) {
  const struct {
    const char* address;
    const char* why;
  } addresses[] = {
      {"127.0.0.1", ""},
      {"localhost", ""},
      {"::1", "address \"::1\": IPv6 is not supported"},
      {"no-such-host.invalid", "address \"no-such-host.invalid\" does not resolve"},
  };
  std::vector<Front> fronts;
  for (const auto& a : addresses)
    for (const char* element : {"rtsp", "http", "hls", "soap"}) fronts.push_back({element, a.address, a.why, 0, ""});
  // Empty is the default, which is loopback for SOAP alone: the media fronts
  // would listen on every address.
  fronts.push_back({"soap", "", "", 0, ""});
  std::string controllers;
  for (std::size_t n = 0; n < fronts.size(); ++n) {
    fronts[n].port = TestSupport::free_port(SOCK_STREAM);
    ASSERT_GT(fronts[n].port, 0);
    controllers += fronts[n].config(static_cast<int>(n));
  }

  SorvendProcess server(TestSupport::sorvend_program());
  server.start(SorvendProcess::foreground_config("  <outputs><tcp id=\"tcp\"/></outputs>\n  <controllers>" +
                                                 controllers + "</controllers>\n"));
  for (const Front& front : fronts) {
    SCOPED_TRACE(front.element + " on \"" + front.address + "\"");
    if (front.why.empty()) {
      EXPECT_TRUE(TestSupport::wait_until([&] { return !listeners(front.port).empty(); }, 60)) << server.log();
      EXPECT_EQ(listeners(front.port), std::set<std::string>{"127.0.0.1"});
      continue;
    }
    const std::string line =
        "Can't open " + front.server() + " server on port " + std::to_string(front.port) + ": " + front.why;
    EXPECT_TRUE(server.wait_for(line, 60)) << server.log();
    EXPECT_EQ(server.count(line), 1);
  }
  // Each front has said its last word by now; a refused one listens
  // nowhere, not on 255.255.255.255 either, and the SOAP server goes no
  // further than its refusal.
  for (const Front& front : fronts) {
    if (!front.why.empty()) {
      EXPECT_TRUE(listeners(front.port).empty()) << front.element << " " << front.address;
    }
  }
  EXPECT_EQ(server.count("beyond loopback"), 0);
  EXPECT_EQ(server.count("Starting HTTP SOAP server"), 3);
  // The server itself runs on, and stops as it should.
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Each front's port as an operator may mistype it: one that is not a whole
// number from 1 to 65535 is refused by name, as an unusable address is, and
// the front listens nowhere (port 0 would have the kernel pick one no
// client knows). SOAP's port 0 is the documented way to have no SOAP
// server, and stays so, without a word.
TEST(ServerAddressSorvend, APortThatIsNotAWholeNumberFromOneTo65535IsRefused) {
  const char* const mistakes[] = {"abc", "0", "70000", "80x"};
  std::vector<Front> fronts;
  for (const char* element : {"rtsp", "http", "hls", "soap"}) {
    fronts.push_back({element, "127.0.0.1", "", 0, ""});
    for (const char* text : mistakes) {
      const bool off = element == std::string("soap") && text == std::string("0");
      fronts.push_back({element, "127.0.0.1",
                        off ? "off" : "port \"" + std::string(text) + "\" is not a whole number from 1 to 65535", 0,
                        text});
    }
  }
  std::string controllers;
  std::multiset<int> good_ports;
  for (std::size_t n = 0; n < fronts.size(); ++n) {
    if (fronts[n].why.empty()) {
      fronts[n].port = TestSupport::free_port(SOCK_STREAM);
      ASSERT_GT(fronts[n].port, 0);
      good_ports.insert(fronts[n].port);
    }
    controllers += fronts[n].config(static_cast<int>(n));
  }

  SorvendProcess server(TestSupport::sorvend_program());
  server.start(SorvendProcess::foreground_config("  <outputs><tcp id=\"tcp\"/></outputs>\n  <controllers>" +
                                                 controllers + "</controllers>\n"));
  for (const Front& front : fronts) {
    SCOPED_TRACE(front.element + " on port \"" + front.written_port() + "\"");
    if (front.why.empty()) {
      EXPECT_TRUE(TestSupport::wait_until([&] { return !listeners(front.port).empty(); }, 60)) << server.log();
      EXPECT_EQ(listeners(front.port), std::set<std::string>{"127.0.0.1"});
      continue;
    }
    if (front.why == "off") continue;
    const std::string line = "Can't open " + front.server() + " server on port " + front.written_port() + ": " +
                             front.why + (front.element == "soap" ? " - not started\n" : "\n");
    EXPECT_TRUE(server.wait_for(line, 60)) << server.log();
    EXPECT_EQ(server.count(line), 1);
  }
  // Every front has said its last word by now: the server listens on the
  // good ports alone, once each.
  EXPECT_EQ(server.count("Starting HTTP SOAP server"), 1) << server.log();
  EXPECT_EQ(listening_ports_of(server.pid()), good_ports) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
