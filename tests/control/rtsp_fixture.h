#pragma once

// An RTSP controller on 127.0.0.1 with a port the kernel picks, driven
// against a stream table kept in memory, and a raw RTSP client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/fake_stream_access.h"
#include "control/rtsp_controller.h"
#include "foundation/xml/element.h"
#include "foundation/xml/parser.h"
#include "net/web/http_message.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/xml_text.h"

namespace RTSPTest {

using Halvern::Streamer::AssetInfo;
using Halvern::Streamer::StreamRequest;
using Halvern::Streamer::StreamResult;

using ControlTest::FakeStreamAccess;

// Read as the server reads its configuration: describe templates keep
// their lines.
inline std::unique_ptr<Torvex::XML::Element> parse_xml(const std::string& text) {
  return TestSupport::parse_xml(text, Torvex::XML::Parser::FLAG_OPTIMISE | Torvex::XML::Parser::FLAG_KEEP_WHITESPACE);
}

// A request as the connection loop reads it (header names lower-cased).
inline Torvex::Web::HTTPMessage parse_request(const std::string& text) {
  Torvex::Web::HTTPMessage message;
  std::istringstream in(text);
  EXPECT_TRUE(message.read(in, false)) << text;
  return message;
}

// A response as the connection loop prepares it before dispatch.
inline Torvex::Web::HTTPMessage ok_response() {
  Torvex::Web::HTTPMessage response;
  response.version = "RTSP/1.0";
  response.code = 200;
  response.reason = "OK";
  return response;
}

const Torvex::Net::EndPoint client_end(Torvex::Net::IPAddress(INADDR_LOOPBACK), 40000);

const char* const default_body = R"(
  <transports>
    <map transport="RTP/AVP" output="rtp" score="2"/>
    <map transport="RTP/AVP/UDP" output="rtp" score="2"/>
    <map transport="MP2T/H2221/UDP" output="udp" score="1"/>
    <map transport="RTP/AVP/TCP" output="interleaved" score="1"/>
  </transports>)";

// The controller element on a free port, with the given children.
inline std::string controller_xml(const std::string& body = default_body, const std::string& server_attributes = "") {
  return "<rtsp><server address=\"127.0.0.1\" port=\"" + std::to_string(TestSupport::free_port(SOCK_STREAM)) + "\" " +
         server_attributes + "/>" + body + "</rtsp>";
}

class RTSPFixture : public ::testing::Test {
protected:
  void start(const std::string& xml = controller_xml()) {
    config = parse_xml(xml);
    controller = std::make_unique<Halvern::Streamer::RTSPController>(*config, access);
    ASSERT_NE(controller->fd, -1);
  }
  void TearDown() override { controller.reset(); }

  // One request through the loop's dispatch rules, handlers called directly.
  Torvex::Web::HTTPMessage setup(const std::string& transport, const std::string& url = "rtsp://h/movie",
                                 std::uint64_t* session = nullptr, const std::string& extra = "") {
    auto request = parse_request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\n" +
                                 (transport.empty() ? "" : "Transport: " + transport + "\r\n") + extra + "\r\n");
    auto response = ok_response();
    outcome = {};
    EXPECT_TRUE(controller->handle_setup(request, response, client_end, "", 77, outcome));
    if (session) *session = outcome.session_id;
    return response;
  }

  int port() const { return controller->listening_endpoint().port; }

  std::unique_ptr<Torvex::XML::Element> config;
  FakeStreamAccess access;
  std::unique_ptr<Halvern::Streamer::RTSPController> controller;
  Halvern::Streamer::RTSPController::SetupOutcome outcome;  // of the last setup()
};

using TestSupport::RawClient;

}  // namespace RTSPTest
