// A crowd on the SOAP control port of running sorvends, and the operator
// beside it. CONNECTIONS connections from ADDRESSES loopback addresses
// (127.0.0.2 on; 0: all from the operator's own, 127.0.0.1) of the KINDS
// given: idle (nothing sent), heads (a request head, one byte every DRIBBLE
// seconds), bodies (a whole head and half the body at once, then one more
// byte every DRIBBLE seconds), or all three taking turns (mixed); a
// connection the server closes is opened again. Meanwhile an operator from
// 127.0.0.1 calls server-status every half second on a new connection.
// Then the crowd falls silent (no more bytes, no new connections), and the
// bench counts the connections the server releases within REQUEST_TIMEOUT
// plus a second. With several ports, one after another, the same run on
// each: an old and a new build side by side.
//
//   soap_crowd PORT[,PORT...] [CONNECTIONS=1000] [ADDRESSES=50] [SECONDS=20]
//              [REQUEST_TIMEOUT=10] [DRIBBLE=2] [KINDS=mixed|idle|heads|bodies]
//
// Each sorvend serves server-status under /soap/server-status; REQUEST_TIMEOUT
// is its server element's request-timeout (default 10).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/xml_namespace.h"
#include "loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string PATH = "/soap/server-status";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string envelope() {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
         "<hv:server-status-request xmlns:hv=\"" +
         std::string(Halvern::Streamer::XML_NAMESPACE) + "\"/></s:Body></s:Envelope>";
}

std::string request(const std::string& body) {
  return "POST " + PATH +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One operator call on a new connection; the HTTP status, or 0 when no
// whole answer came within `limit` seconds.
int call(int port, const std::string& text, double limit) {
  const auto start = Clock::now();
  const int fd = connect_from(1, port, true);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  std::string reply;
  int status = 0;
  for (;;) {
    const double left = limit - seconds_since(start);
    pollfd ready{fd, static_cast<short>(sent < text.size() ? POLLOUT : POLLIN), 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    if (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t length_at = reply.find("Content-Length: ");
    const std::size_t length = length_at < end ? std::strtoul(reply.c_str() + length_at + 16, nullptr, 10) : 0;
    if (reply.size() >= end + 4 + length) {
      status = std::atoi(reply.c_str() + reply.find(' ') + 1);
      break;
    }
  }
  ::close(fd);
  return status;
}

enum class Kind { IDLE, HEAD, BODY };

struct Member {
  int fd = -1;
  int host = 0;
  Kind kind = Kind::IDLE;
  std::size_t sent = 0;
  double next = 0;
  bool open_at_silence = false;
  double released = -1;  // seconds after the crowd fell silent
};

struct Settings {
  int connections, addresses;
  double seconds, request_timeout, dribble;
  std::string kinds;
};

Kind kind_of(const std::string& kinds, std::size_t i) {
  if (kinds == "idle") return Kind::IDLE;
  if (kinds == "heads") return Kind::HEAD;
  if (kinds == "bodies") return Kind::BODY;
  return static_cast<Kind>(i % 3);
}

// Whether a connection's connect has completed (a connect whose SYN was
// dropped may still be in progress).
bool connected(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// Whether the server has closed a crowd connection (end of stream or reset).
bool closed_by_server(int fd, short revents) {
  if (revents & (POLLHUP | POLLERR)) return true;
  char buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void run(int port, const Settings& settings) {
  const std::string text = request(envelope());
  const std::size_t head = text.find("\r\n\r\n") + 4;
  const std::size_t half_body = head + (text.size() - head) / 2;
  std::atomic<bool> loud{true};
  std::atomic<long> opened{0};
  std::atomic<long> closed{0};
  Clock::time_point silent_since;
  std::vector<Member> crowd(static_cast<std::size_t>(settings.connections));

  std::thread crowd_thread([&] {
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      crowd[i].host = settings.addresses > 0 ? 2 + static_cast<int>(i) % settings.addresses : 1;
      crowd[i].kind = kind_of(settings.kinds, i);
    }
    std::vector<pollfd> set;
    std::vector<std::size_t> index;
    bool was_sending = true;
    for (;;) {
      const bool sending = loud;
      if (was_sending && !sending)
        for (Member& m : crowd) m.open_at_silence = m.fd >= 0 && connected(m.fd);
      was_sending = sending;
      const double now = seconds_since(begin);
      set.clear();
      index.clear();
      for (std::size_t i = 0; i < crowd.size(); ++i) {
        Member& m = crowd[i];
        if (m.fd < 0 && sending) {
          m.fd = connect_from(m.host, port, true);
          m.sent = 0;
          m.next = now + settings.dribble * static_cast<double>(i) / static_cast<double>(crowd.size());
          if (m.fd >= 0) ++opened;
        }
        if (m.fd < 0) continue;
        if (sending && m.kind != Kind::IDLE && now >= m.next) {
          // The body kind sends its head and half the body at once.
          std::size_t upto = m.sent + 1;
          if (m.kind == Kind::BODY && m.sent < half_body) upto = half_body;
          upto = std::min(upto, text.size() - 1);  // never a whole request
          if (upto > m.sent) {
            const ssize_t n = ::send(m.fd, text.data() + m.sent, upto - m.sent, MSG_NOSIGNAL);
            if (n > 0) m.sent += static_cast<std::size_t>(n);
          }
          m.next = now + settings.dribble;
        }
        set.push_back({m.fd, POLLIN | POLLRDHUP, 0});
        index.push_back(i);
      }
      if (!sending) {
        const double quiet = seconds_since(silent_since);
        if (set.empty() || quiet > settings.request_timeout + 5) break;
      }
      if (::poll(set.data(), set.size(), 50) <= 0) continue;
      for (std::size_t k = 0; k < set.size(); ++k) {
        Member& m = crowd[index[k]];
        if (!set[k].revents || !closed_by_server(m.fd, set[k].revents)) continue;
        ::close(m.fd);
        m.fd = -1;
        ++closed;
        if (!sending) m.released = seconds_since(silent_since);
      }
    }
    for (Member& m : crowd)
      if (m.fd >= 0) ::close(m.fd);
  });

  // Let the crowd take its places first.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(3.0, settings.dribble)));
  std::vector<double> latencies;
  int calls = 0, unanswered = 0, late = 0;
  const auto measured = Clock::now();
  while (seconds_since(measured) < settings.seconds) {
    const auto sent = Clock::now();
    const int status = call(port, text, 5);
    const double took = seconds_since(sent);
    ++calls;
    if (status != 200) {
      ++unanswered;
    } else {
      latencies.push_back(took * 1000);
      if (took > 1.0) ++late;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const long opened_loud = opened;
  const long closed_loud = closed;
  silent_since = Clock::now();
  loud = false;
  crowd_thread.join();

  int silent = 0, released = 0, released_at_all = 0;
  double last = 0;
  for (const Member& m : crowd) {
    if (!m.open_at_silence) continue;
    ++silent;
    if (m.released >= 0) ++released_at_all;
    if (m.released >= 0 && m.released <= settings.request_timeout + 1) ++released;
    last = std::max(last, m.released);
  }
  std::printf(
      "port %d: %d %s connections from %d addresses, %ld opened, %ld closed by the server while the crowd sent\n", port,
      settings.connections, settings.kinds.c_str(), settings.addresses, opened_loud, closed_loud);
  std::printf(
      "  server-status: %d calls, %d unanswered within 5 s, %d over 1 s; latency p50 %.1f ms, p99 %.1f ms, "
      "max %.1f ms\n",
      calls, unanswered, late, percentile(latencies, 0.5), percentile(latencies, 0.99),
      latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  std::printf(
      "  crowd silent: of the %d connections then open, %d released within request-timeout + 1 s (%.0f s), "
      "the last after %.1f s; %d still open after %.0f s\n",
      silent, released, settings.request_timeout + 1, last, silent - released_at_all, settings.request_timeout + 5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s PORT[,PORT...] [CONNECTIONS=1000] [ADDRESSES=50] [SECONDS=20] [REQUEST_TIMEOUT=10] "
                 "[DRIBBLE=2] [KINDS=mixed|idle|heads|bodies]\n",
                 argv[0]);
    return 2;
  }
  std::vector<int> ports;
  std::stringstream list(argv[1]);
  for (std::string item; std::getline(list, item, ',');) ports.push_back(std::atoi(item.c_str()));
  Settings settings{};
  settings.connections = std::clamp(argc > 2 ? std::atoi(argv[2]) : 1000, 1, 20000);
  settings.addresses = std::clamp(argc > 3 ? std::atoi(argv[3]) : 50, 0, 240);
  settings.seconds = std::clamp(argc > 4 ? std::atof(argv[4]) : 20.0, 2.0, 600.0);
  settings.request_timeout = std::clamp(argc > 5 ? std::atof(argv[5]) : 10.0, 1.0, 600.0);
  settings.dribble = std::clamp(argc > 6 ? std::atof(argv[6]) : 2.0, 0.1, 60.0);
  settings.kinds = argc > 7 ? argv[7] : "mixed";

  raise_descriptor_limit();

  for (int port : ports) run(port, settings);
  return 0;
}
