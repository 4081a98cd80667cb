#pragma once

#include <string>

#include "net/web/http_message.h"

namespace TestSupport {

// A blocking client on one TCP connection to 127.0.0.1 (from 127.0.0.host)
// that writes raw request text and reads whole RTSP or HTTP messages (start
// line, headers, a body by Content-Length) with the message layer itself.
// Reads give up after 10 s.
class RawClient {
public:
  explicit RawClient(int port, int host = 1);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close();
  void send(const std::string& text);
  // The next whole message; false when the connection ends first.
  bool read(Torvex::Web::HTTPMessage& message);
  // The next message head up to its blank line, as sent (a body, chunked
  // or not, stays unread); "" when the connection ends first.
  std::string read_head();
  // Sends a request and reads the reply (a test failure when none comes).
  Torvex::Web::HTTPMessage request(const std::string& text);
  // Everything up to the end of the connection, after what was read.
  std::string read_to_end();
  // Whether the server closed the connection within the time.
  bool closed_within(int ms);

  int fd = -1;
  bool connected = false;
  std::string pending;  // received, not yet read as a message
};

}  // namespace TestSupport
