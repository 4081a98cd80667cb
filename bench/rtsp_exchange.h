#pragma once

// An RTSP request and the head of its reply, for the benchmarks that play
// sessions on a sorvend.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

// Sends a request and reads until the blank line of the reply (taking
// whatever came before it, interleaved media included); the bytes read, or
// "" on failure within `limit` seconds.
inline std::string ask(int fd, const std::string& request, double limit = 30) {
  using Clock = std::chrono::steady_clock;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string reply;
  const auto start = Clock::now();
  while (reply.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{fd, POLLIN, 0};
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit || ::poll(&readable, 1, 100) < 0) return "";
    if (!(readable.revents & POLLIN)) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// The session id of a reply's Session header, without its parameters.
inline std::string session_of(const std::string& reply) {
  const std::size_t at = reply.find("\r\nSession: ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 11;
  return reply.substr(start, reply.find_first_of(";\r", start) - start);
}
