/*
 * Drives one TCP connection with raw text and splits what comes back into messages. The reading
 * methods share `pending`: bytes received beyond one message or head wait there for the next call,
 * so reads can be mixed in sequence. A receive timeout looks the same to them as the end of the
 * connection.
 */
#include "support/raw_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/loopback_connect.h"

namespace TestSupport {

namespace {

// A whole message is in: the blank line and as much body as it announces.
bool complete(const std::string& text) {
  // The header name is matched exactly, and its 16 characters are skipped to reach the number.
  // Without it the body counts as empty.
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = text.substr(0, end);
  const std::size_t at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  return text.size() >= end + 4 + length;
}

}  // namespace

RawClient::RawClient(int port, int host) {
  if (host == 1) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  } else {
    fd = connect_from(host, port);
    // A failed connection is only noted here; the test has to look at `connected`.
    connected = fd >= 0;
  }
  // After 10 s without data recv fails, which ends a read instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd >= 0) ::close(fd);
  // Resetting fd lets the destructor run after an explicit close without closing the descriptor
  // twice.
  fd = -1;
}

void RawClient::send(const std::string& text) {
  // A fatal assertion leaves only this function; the caller carries on.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

bool RawClient::read(Torvex::Web::HTTPMessage& message) {
  for (;;) {
    std::istringstream in(pending);
    // Parsing goes into a separate object, so the caller's message stays unchanged unless a whole
    // one was read.
    Torvex::Web::HTTPMessage attempt;
    if (complete(pending) && attempt.read(in, false)) {
      const auto used = in.tellg();
      // tellg gives -1 when the parse left the stream failed; then everything pending counts as
      // used.
      pending.erase(0, used < 0 ? pending.size() : static_cast<std::size_t>(used));
      message = attempt;
      return true;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_head() {
  for (;;) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      return head;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

Torvex::Web::HTTPMessage RawClient::request(const std::string& text) {
  send(text);
  Torvex::Web::HTTPMessage reply;
  // Without a reply the test fails but goes on with an empty message.
  EXPECT_TRUE(read(reply)) << "no reply to " << text;
  return reply;
}

std::string RawClient::read_to_end() {
  std::string all;
  // Bytes already received come first, and pending is left empty.
  all.swap(pending);
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

bool RawClient::closed_within(int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  // A close with unread data resets the connection.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace TestSupport
