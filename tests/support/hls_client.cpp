/*
 * Plays an HLS client over a blocking socket and writes the server configuration for such tests.
 * read_hls_answer draws bytes through read_more into a buffer the caller owns, and removes an
 * answer from it only once it is whole, so the next answer on the same connection starts at the
 * front. A single deadline, counted from `start`, covers the head and the body together.
 * fetch_hls_playlist runs one request this way and takes the cookie and segment lines from the
 * answer.
 */
#include "support/hls_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/loopback_connect.h"

namespace TestSupport {

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool send_all(int fd, const std::string& text) {
  // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that would end the test
  // process.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool read_more(int fd, std::string& buffer, SteadyClock::time_point start, double limit) {
  for (;;) {
    const double left = limit - seconds_since(start);
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    // The extra millisecond keeps a remainder below 1 ms from becoming a zero timeout and a busy
    // loop. A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&readable, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char data[65536];
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) return false;
    buffer.append(data, static_cast<std::size_t>(n));
    return true;
  }
}

HLSAnswer read_hls_answer(int fd, std::string& buffer, SteadyClock::time_point start, double limit,
                          const std::function<void()>& headed) {
  HLSAnswer answer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, buffer, start, limit)) return answer;
  headed();
  // In "HTTP/1.1 200" the status starts at index 9.
  answer.code = buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
  answer.head = buffer.substr(0, head_end);
  std::size_t at = head_end + 4;
  static const std::regex content_length("\r\nContent-Length: *([0-9]+)", std::regex::icase);
  std::smatch length;
  // Without a Content-Length, or with "chunked" in the head, the body is read as chunks.
  if (answer.head.find("chunked") == std::string::npos && std::regex_search(answer.head, length, content_length)) {
    const std::size_t size = std::strtoul(length.str(1).c_str(), nullptr, 10);
    while (buffer.size() < at + size)
      if (!read_more(fd, buffer, start, limit)) return answer;
    // Nothing is stored until the full length is in, so a body cut short leaves data empty, unlike
    // a chunked one, which keeps its finished chunks.
    answer.data = buffer.substr(at, size);
    buffer.erase(0, at + size);
    answer.whole = true;
    return answer;
  }
  for (;;) {
    std::size_t line_end;
    while ((line_end = buffer.find("\r\n", at)) == std::string::npos)
      if (!read_more(fd, buffer, start, limit)) return answer;
    const std::size_t size = std::strtoul(buffer.c_str() + at, nullptr, 16);
    // A chunk is its size line, the data and a closing CRLF. For "1A" at position 0, line_end is
    // 2, the 26 bytes start at 4 and the next chunk at 32.
    while (buffer.size() < line_end + 2 + size + 2)
      if (!read_more(fd, buffer, start, limit)) return answer;
    answer.data.append(buffer, line_end + 2, size);
    at = line_end + 2 + size + 2;
    // The chunk of size 0 ends the body, after its own CRLF has been counted in.
    if (size == 0) break;
  }
  buffer.erase(0, at);
  answer.whole = true;
  return answer;
}

HLSPlaylist fetch_hls_playlist(int port, const std::string& path, double limit) {
  HLSPlaylist playlist;
  const int fd = connect_from(1, port);
  if (fd < 0) return playlist;
  std::string buffer;
  const auto asked = SteadyClock::now();
  // If the send fails, the answer keeps code 0 and whole false.
  if (send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n"))
    playlist.answer = read_hls_answer(fd, buffer, asked, limit);
  ::close(fd);
  static const std::regex set_cookie("\r\nSet-Cookie: (session=[0-9a-f]+)", std::regex::icase);
  std::smatch match;
  if (std::regex_search(playlist.answer.head, match, set_cookie)) playlist.cookie = match[1];
  std::istringstream lines(playlist.answer.data);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') playlist.segments.push_back(line);
  return playlist;
}

// The arguments are inserted without escaping, so each must already be valid XML where it lands.
std::string hls_server_config(const std::string& dir, const std::string& controllers, const std::string& top) {
  return "<sorvend>\n  <background daemon=\"no\"/>\n  <log level=\"3\" similar-per-second=\"0\"/>\n" + top +
         "  <groups><group><threads min=\"1\" max=\"4\"/><buffer size=\"65536\"/></group></groups>\n"
         "  <inputs><file><direct read=\"no\"/></file></inputs>\n"
         "  <outputs><tcp id=\"chunked\"><filters><http-chunked/></filters></tcp></outputs>\n"
         "  <directory><config-files><search directory=\"" +
         dir + "/\" pattern=\"directory.xml\"/></config-files></directory>\n  <controllers>" + controllers +
         "</controllers>\n</sorvend>\n";
}

}  // namespace TestSupport
