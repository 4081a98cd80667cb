// Load figures for the HTTP and HTTP Live Streaming front ends against a
// running sorvend, beside the RTP/UDP figures of rtsp_load in the same run:
//   1. rtsp_load (the program next to this one) on the RTSP port;
//   2. N chunked HTTP clients at once for SECONDS: each client's rate error
//      over the run and sorvend's CPU time per stream-second;
//   3. N HLS clients at once, each fetching its playlist and then every
//      segment in a loop on one connection: segment time to first byte
//      (head and first data byte) p50/p99, and the CPU figure as well.
//
//   http_load SORVEND_PID RTSP_PORT HTTP_PORT HLS_PORT ASSET [CLIENTS=500]
//             [RATE_BPS=4000000] [SECONDS=10]
//
// The asset must be a transport stream paced at RATE_BPS and longer than
// SECONDS plus the start-up time.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_seconds.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double WARM_UP = 1.0;  // seconds left out while the streams fill up

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// One HTTP/1.1 connection read incrementally: answers with a length or a
// chunked body, counting body data as it comes.
struct Client {
  enum class Phase { HEAD, LENGTH, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, DONE };
  int fd = -1;
  Phase phase = Phase::DONE;
  std::string buffer;
  std::size_t left = 0;
  std::string body;  // kept for playlists only
  bool keep_body = false;
  int code = 0;
  double sent_at = 0;
  double head_at = 0;
  double data_at = 0;
  std::uint64_t data_bytes = 0;  // since the run's warm-up
  std::string cookie;
  std::vector<std::string> segments;
  std::size_t next_segment = 0;

  void send(const std::string& request, bool want_body) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    phase = Phase::HEAD;
    keep_body = want_body;
    body.clear();
    sent_at = now_seconds();
    head_at = data_at = 0;
  }

  // Parses what is buffered; whether the answer is complete. What it
  // consumed leaves the buffer once, at the end: erasing every chunk from
  // the front would make the client slower than the streams it measures.
  bool parse(bool counting) {
    std::size_t at = 0;
    const bool complete = parse_from(at, counting);
    buffer.erase(0, at);
    return complete;
  }

  bool parse_from(std::size_t& at, bool counting) {
    for (;;) {
      switch (phase) {
        case Phase::DONE: return true;
        case Phase::HEAD: {
          const std::size_t end = buffer.find("\r\n\r\n", at);
          if (end == std::string::npos) return false;
          const std::string head = buffer.substr(at, end + 2 - at);
          at = end + 4;
          head_at = now_seconds();
          code = std::atoi(head.c_str() + 9);
          const std::size_t cookie_at = head.find("Set-Cookie: ");
          if (cookie_at != std::string::npos)
            cookie = head.substr(cookie_at + 12, head.find_first_of(";\r", cookie_at) - cookie_at - 12);
          const std::size_t length_at = head.find("Content-Length: ");
          if (head.find("Transfer-Encoding: chunked") != std::string::npos && code == 200) {
            phase = Phase::CHUNK_SIZE;
          } else {
            left = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
            phase = Phase::LENGTH;
          }
          break;
        }
        case Phase::LENGTH: {
          const std::size_t n = std::min(left, buffer.size() - at);
          if (keep_body) body.append(buffer, at, n);
          at += n;
          left -= n;
          if (left) return false;
          phase = Phase::DONE;
          break;
        }
        case Phase::CHUNK_SIZE: {
          const std::size_t end = buffer.find("\r\n", at);
          if (end == std::string::npos) return false;
          left = std::stoul(buffer.substr(at, end - at), nullptr, 16);
          at = end + 2;
          phase = left ? Phase::CHUNK_DATA : Phase::TRAILER;
          break;
        }
        case Phase::CHUNK_DATA: {
          const std::size_t n = std::min(left, buffer.size() - at);
          if (n && data_at == 0) data_at = now_seconds();
          if (counting) data_bytes += n;
          at += n;
          left -= n;
          if (left) return false;
          phase = Phase::CHUNK_END;
          break;
        }
        case Phase::CHUNK_END:
        case Phase::TRAILER:
          if (buffer.size() - at < 2) return false;
          at += 2;
          phase = phase == Phase::TRAILER ? Phase::DONE : Phase::CHUNK_SIZE;
          break;
      }
    }
  }
};

struct Figures {
  double cpu_ms_per_stream_second = -1;
  double elapsed = 0;
};

// Reads every client's socket for `seconds`, calling `on_complete` when one's
// answer is whole.
template <class F>
Figures run(std::vector<Client>& clients, int pid, double seconds, F on_complete) {
  const int poller = epoll_create1(0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event event{EPOLLIN, {.u64 = i}};
    epoll_ctl(poller, EPOLL_CTL_ADD, clients[i].fd, &event);
  }
  std::vector<epoll_event> events(512);
  std::vector<char> data(1 << 16);
  const double start = now_seconds();
  double cpu_before = -1;
  double measured_from = 0;
  for (double now = start; now - start < seconds + WARM_UP; now = now_seconds()) {
    const bool counting = now - start >= WARM_UP;
    if (counting && cpu_before < 0) {
      cpu_before = cpu_seconds(pid);
      measured_from = now;
    }
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 20);
    for (int e = 0; e < ready; ++e) {
      Client& c = clients[events[e].data.u64];
      for (;;) {
        const ssize_t n = ::recv(c.fd, data.data(), data.size(), 0);
        if (n <= 0) break;
        c.buffer.append(data.data(), static_cast<std::size_t>(n));
        while (c.phase != Client::Phase::DONE && c.parse(counting)) on_complete(c);
      }
    }
  }
  Figures figures;
  figures.elapsed = now_seconds() - measured_from;
  const double cpu_after = cpu_seconds(pid);
  if (cpu_before >= 0 && cpu_after >= 0 && !clients.empty())
    figures.cpu_ms_per_stream_second =
        (cpu_after - cpu_before) * 1000 / figures.elapsed / static_cast<double>(clients.size());
  ::close(poller);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s SORVEND_PID RTSP_PORT HTTP_PORT HLS_PORT ASSET [CLIENTS] [RATE_BPS] [SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const int pid = std::atoi(argv[1]);
  const int rtsp_port = std::atoi(argv[2]);
  const int http_port = std::atoi(argv[3]);
  const int hls_port = std::atoi(argv[4]);
  const std::string asset = argv[5];
  const int count = argc > 6 ? std::atoi(argv[6]) : 500;
  const double rate = argc > 7 ? std::atof(argv[7]) : 4000000;
  const double seconds = std::clamp(argc > 8 ? std::atof(argv[8]) : 10.0, 2.0, 600.0);

  // 1. The RTP/UDP figure, by the RTSP benchmark itself.
  std::string self = argv[0];
  const std::string dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  const std::string rtsp = dir + "/rtsp_load " + std::to_string(rtsp_port) + " " + asset + " " + std::to_string(count) +
                           " " + std::to_string(static_cast<long>(rate)) + " " + std::to_string(seconds) + " " +
                           std::to_string(pid);
  std::printf("== RTSP, RTP over UDP (rtsp_load)\n");
  std::fflush(stdout);
  if (std::system(rtsp.c_str()) != 0) std::fprintf(stderr, "rtsp_load failed\n");
  ::sleep(3);  // its streams are reaped

  // 2. Chunked HTTP.
  std::vector<Client> clients(static_cast<std::size_t>(std::max(count, 0)));
  for (Client& c : clients) {
    c.fd = connect_to(http_port);
    if (c.fd < 0) {
      std::fprintf(stderr, "cannot connect to port %d\n", http_port);
      return 1;
    }
    c.send("GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n\r\n", false);
  }
  Figures http = run(clients, pid, seconds, [](Client&) {});
  std::vector<double> errors;
  int within = 0;
  int refused = 0;
  for (const Client& c : clients) {
    if (c.code != 200) ++refused;
    const double measured = static_cast<double>(c.data_bytes) * 8 / http.elapsed;
    const double error = std::fabs(measured - rate) / rate * 100;
    errors.push_back(error);
    if (error <= 1.0) ++within;
  }
  for (Client& c : clients) ::close(c.fd);
  std::printf("== HTTP, chunked\n");
  std::printf("clients                           %zu at %.0f bit/s, measured %.1f s, %d not answered 200\n",
              clients.size(), rate, http.elapsed, refused);
  std::printf("sorvend CPU time per stream       %.3f ms per second of stream\n", http.cpu_ms_per_stream_second);
  std::printf("rate error per client             p50 %.3f%%, p99 %.3f%%, max %.3f%%\n", percentile(errors, 0.5),
              percentile(errors, 0.99), percentile(errors, 1.0));
  std::printf("clients within 1%% of their rate   %d of %zu\n", within, clients.size());
  std::fflush(stdout);
  ::sleep(3);

  // 3. HLS: playlist, then every segment, again and again.
  std::vector<Client> players(static_cast<std::size_t>(std::max(count, 0)));
  const std::string playlist = "GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n";
  for (Client& c : players) {
    c.fd = connect_to(hls_port);
    if (c.fd < 0) {
      std::fprintf(stderr, "cannot connect to port %d\n", hls_port);
      return 1;
    }
    c.send(playlist + "\r\n", true);
  }
  std::vector<double> head_ms;
  std::vector<double> data_ms;
  int failures = 0;
  Figures hls = run(players, pid, seconds, [&](Client& c) {
    if (c.keep_body) {  // a playlist
      c.segments.clear();
      std::istringstream lines(c.body);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '/') c.segments.push_back(line);
      c.next_segment = 0;
    } else {
      if (c.code != 200) ++failures;
      head_ms.push_back((c.head_at - c.sent_at) * 1000);
      if (c.data_at > 0) data_ms.push_back((c.data_at - c.sent_at) * 1000);
    }
    const std::string cookie = c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n";
    if (c.next_segment < c.segments.size())
      c.send("GET " + c.segments[c.next_segment++] + " HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n", false);
    else
      c.send(playlist + cookie + "\r\n", true);
  });
  for (Client& c : players) ::close(c.fd);
  std::printf("== HLS\n");
  std::printf("players                           %zu, measured %.1f s, %zu segments, %d not answered 200\n",
              players.size(), hls.elapsed, head_ms.size(), failures);
  std::printf("sorvend CPU time per player       %.3f ms per second\n", hls.cpu_ms_per_stream_second);
  std::printf("segment time to the head          p50 %.2f ms, p99 %.2f ms\n", percentile(head_ms, 0.5),
              percentile(head_ms, 0.99));
  std::printf("segment time to the first data    p50 %.2f ms, p99 %.2f ms\n", percentile(data_ms, 0.5),
              percentile(data_ms, 0.99));
  return 0;
}
