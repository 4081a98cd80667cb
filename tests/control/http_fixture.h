#pragma once

// What the HTTP and HLS controller tests share: an answer's head as it came
// off the wire, and reads of a raw client up to a marker.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "support/raw_client.h"

namespace HTTPTest {

using TestSupport::RawClient;

// Status line and headers in the order they were sent.
struct Head {
  std::string version;
  int code = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case as sent), "" when none.
  std::string get(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& header : headers)
      if (header.first == name) return true;
    return false;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& header : headers) all.push_back(header.first);
    return all;
  }
};

inline Head parse_head(const std::string& text) {
  Head head;
  std::size_t at = text.find("\r\n");
  if (at == std::string::npos) return head;
  const std::string status = text.substr(0, at);
  const std::size_t space = status.find(' ');
  head.version = status.substr(0, space);
  if (space != std::string::npos) {
    head.code = std::atoi(status.c_str() + space + 1);
    const std::size_t second = status.find(' ', space + 1);
    if (second != std::string::npos) head.reason = status.substr(second + 1);
  }
  for (std::size_t begin = at + 2; begin < text.size();) {
    const std::size_t end = text.find("\r\n", begin);
    if (end == std::string::npos || end == begin) break;
    const std::string line = text.substr(begin, end - begin);
    const std::size_t colon = line.find(": ");
    head.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    begin = end + 2;
  }
  return head;
}

// Sends a request and reads the head of its answer.
inline Head request_head(RawClient& client, const std::string& text) {
  client.send(text);
  const std::string head = client.read_head();
  EXPECT_FALSE(head.empty()) << "no answer to " << text;
  return parse_head(head);
}

// What arrives up to and including marker; "" when the connection ends
// first (a read gives up after 10 s).
inline std::string read_through(RawClient& client, const std::string& marker) {
  for (;;) {
    const std::size_t at = client.pending.find(marker);
    if (at != std::string::npos) {
      std::string text = client.pending.substr(0, at + marker.size());
      client.pending.erase(0, at + marker.size());
      return text;
    }
    char buffer[4096];
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    client.pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes all of text to a descriptor, as a stream's output would.
inline void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

}  // namespace HTTPTest
