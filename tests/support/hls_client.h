#pragma once

// The player's side of an HLS connection to sorvend, on a plain socket:
// requests sent whole, and answers read with their chunked bodies as they
// come off the connection, so that a body that never ends shows as one.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start);

// Whether all of `text` went out.
bool send_all(int fd, const std::string& text);

// More bytes into `buffer`; false when the connection ended or `limit`
// seconds since `start` passed first.
bool read_more(int fd, std::string& buffer, SteadyClock::time_point start, double limit);

// One answer as it came off a connection: its status and the data of its
// body (chunked, or as long as its Content-Length says); whole once the
// body has ended.
struct HLSAnswer {
  int code = 0;
  std::string head;
  std::string data;
  bool whole = false;
};

// The next answer on the connection, read until `limit` seconds after
// `start`; what follows it stays in `buffer`. `headed` runs once its head
// is in.
HLSAnswer read_hls_answer(
    int fd, std::string& buffer, SteadyClock::time_point start, double limit,
    const std::function<void()>& headed = [] {});

// A media playlist as a player gets it on a connection of its own: the
// session cookie it set ("session=<id>", empty when none) and its segment
// URLs in order.
struct HLSPlaylist {
  HLSAnswer answer;
  std::string cookie;
  std::vector<std::string> segments;
};
HLSPlaylist fetch_hls_playlist(int port, const std::string& path, double limit);

// The configuration of a foreground sorvend that logs every line and
// serves the assets of the directory file "directory.xml" in `dir`
// through the tcp output "chunked" (with the http-chunked filter), with
// `controllers` as the children of "controllers" and `top` as more
// top-level elements.
std::string hls_server_config(const std::string& dir, const std::string& controllers, const std::string& top = "");

}  // namespace TestSupport
