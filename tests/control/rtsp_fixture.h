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

#include "control/rtsp_controller.h"
#include "control/stream_access.h"
#include "foundation/xml/element.h"
#include "foundation/xml/parser.h"
#include "net/web/http_message.h"
#include "support/xml_text.h"

namespace RTSPTest {

using Halvern::Streamer::AssetInfo;
using Halvern::Streamer::StreamRequest;
using Halvern::Streamer::StreamResult;

// Streams as the stream manager would keep them, with the play-request
// rules it applies to ends and positions.
class FakeStreamAccess : public Halvern::Streamer::StreamAccess {
 public:
  struct Stream {
    StreamRequest request;
    double position = 0;
    double duration = 600;  // -1: live
    double setup_end = -1;  // end fixed at start, counted from the request's start
    double end = -1;
    double speed = 1;
    int keep_alives = 0;
  };
  struct PlayCall {
    std::uint64_t id;
    double speed, start, end;
  };

  bool start_stream(const StreamRequest& request, StreamResult& result) override {
    std::lock_guard<std::mutex> guard(mutex);
    started.push_back(request);
    if (refuse_status) {
      result.status = refuse_status;
      result.reason = refuse_reason;
      return false;
    }
    Stream stream;
    stream.request = request;
    stream.duration = new_duration;
    if (request.end_npt >= 0) stream.setup_end = stream.end = request.end_npt - request.start_npt;
    result.stream_id = next_id++;
    result.source = {Torvex::Net::IPAddress(INADDR_LOOPBACK), 6970};
    streams[result.stream_id] = stream;
    return true;
  }
  bool stop_stream(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    stopped.push_back(id);
    return streams.erase(id) > 0;
  }
  bool play_stream(std::uint64_t id, double& speed, double& start, double& end) override {
    std::lock_guard<std::mutex> guard(mutex);
    plays.push_back({id, speed, start, end});
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    Stream& s = found->second;
    ++s.keep_alives;
    s.speed = speed;
    if (start >= 0) s.position = start;
    start = s.position;
    if (s.setup_end >= 0) {
      s.end = end >= 0 && end <= s.setup_end ? end : s.setup_end;
    } else {
      s.end = end;
    }
    end = s.end >= 0 ? s.end : s.duration;
    return true;
  }
  bool keep_alive(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    ++found->second.keep_alives;
    return true;
  }
  void lock_stream(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++lock_calls[id];
    if (streams.count(id)) locked.insert(id);
  }
  int locks_of(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    return lock_calls[id];
  }
  void unlock_stream(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    locked.erase(id);
  }
  double get_stream_position(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    return found == streams.end() ? -1 : found->second.position;
  }
  double get_stream_duration(std::uint64_t id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return -1;
    return found->second.end >= 0 ? found->second.end : found->second.duration;
  }
  bool lookup_asset(const std::string& asset_id, AssetInfo& info) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = assets.find(asset_id);
    if (found == assets.end()) return false;
    info = found->second;
    return true;
  }
  bool get_stream_request(std::uint64_t id, StreamRequest& request) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    request = found->second.request;
    return true;
  }
  // An "hv:stream" element with the id and speed: enough to tell streams apart.
  bool get_stream_status(std::uint64_t id, Torvex::XML::Element& parent) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = streams.find(id);
    if (found == streams.end()) return false;
    status_element(id, found->second, parent);
    return true;
  }
  void get_status(Torvex::XML::Element& parent) override {
    std::lock_guard<std::mutex> guard(mutex);
    Torvex::XML::Element* list = parent.add("hv:streams");
    for (const auto& [id, stream] : streams) status_element(id, stream, *list);
  }

  // A running stream as if some controller had started it.
  std::uint64_t add_stream(double duration = 600) {
    std::lock_guard<std::mutex> guard(mutex);
    Stream stream;
    stream.duration = duration;
    std::uint64_t id = next_id++;
    streams[id] = stream;
    return id;
  }
  // The lock is released by the thread that wrote under it, which may still
  // be on its way out when the client has read the reply.
  bool none_locked() {
    std::lock_guard<std::mutex> guard(mutex);
    return locked.empty();
  }
  bool running(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    return streams.count(id) > 0;
  }
  std::vector<std::uint64_t> stops() {
    std::lock_guard<std::mutex> guard(mutex);
    return stopped;
  }
  Stream stream(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    return streams[id];
  }

  static void status_element(std::uint64_t id, const Stream& stream, Torvex::XML::Element& parent) {
    Torvex::XML::Element* element = parent.add("hv:stream");
    element->set_attr_hex("id", id);
    element->set_attr_real("speed", stream.speed);
  }

  std::mutex mutex;
  std::map<std::uint64_t, Stream> streams;
  std::vector<StreamRequest> started;
  std::vector<std::uint64_t> stopped;
  std::vector<PlayCall> plays;
  std::set<std::uint64_t> locked;
  std::map<std::uint64_t, int> lock_calls;
  std::map<std::string, AssetInfo> assets;
  std::uint64_t next_id = 0x1f2e3d4c5b6a7988ULL;
  double new_duration = 600;
  int refuse_status = 0;
  std::string refuse_reason;
};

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

// The controller element with a port of 0 and the given children.
inline std::string controller_xml(const std::string& body = default_body, const std::string& server_attributes = "") {
  return "<rtsp><server address=\"127.0.0.1\" port=\"0\" " + server_attributes + "/>" + body + "</rtsp>";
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
    Halvern::Streamer::RTSPController::SetupOutcome outcome;
    EXPECT_TRUE(controller->handle_setup(request, response, client_end, "", 77, outcome));
    if (session) *session = outcome.session_id;
    return response;
  }

  int port() const { return controller->listening_endpoint().port; }

  std::unique_ptr<Torvex::XML::Element> config;
  FakeStreamAccess access;
  std::unique_ptr<Halvern::Streamer::RTSPController> controller;
};

// A blocking client on one connection, reading whole messages.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send(const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
  // The next whole message (start line, headers, body by Content-Length).
  bool read(Torvex::Web::HTTPMessage& message) {
    while (true) {
      std::istringstream in(pending);
      Torvex::Web::HTTPMessage attempt;
      if (complete(pending) && attempt.read(in, false)) {
        auto used = in.tellg();
        pending.erase(0, used < 0 ? pending.size() : static_cast<std::size_t>(used));
        message = attempt;
        return true;
      }
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  Torvex::Web::HTTPMessage request(const std::string& text) {
    send(text);
    Torvex::Web::HTTPMessage reply;
    EXPECT_TRUE(read(reply)) << "no reply to " << text;
    return reply;
  }
  // Whether the server closed the connection within the time.
  bool closed_within(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }

  int fd = -1;
  bool connected = false;
  std::string pending;

 private:
  static bool complete(const std::string& text) {
    std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = text.substr(0, end);
    std::size_t at = head.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return text.size() >= end + 4 + length;
  }
};

}  // namespace RTSPTest
