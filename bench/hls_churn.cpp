// HLS churn against a running sorvend: CLIENTS parallel clients each run
// cycles of a new session (a playlist without a cookie) and its first
// segment, read whole, on one connection of their own (a new one whenever
// the server closes it), until CYCLES have been run in all. Counts the
// answers by status and the requests that got none, and prints sorvend's
// resident memory over the first 100 cycles (its peak, and at rest after
// them) and its peak over the rest.
//
//   hls_churn PORT ASSET SORVEND_PID [CYCLES=10000] [CLIENTS=20]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

namespace {

constexpr double ANSWER_LIMIT = 30.0;  // seconds a request waits for its answer

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One connection that sends a request and reads its whole answer: a body
// by Content-Length or chunked.
struct Connection {
  int fd = -1;
  std::string buffer;

  ~Connection() { drop(); }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.clear();
  }
  bool fill(double deadline) {
    pollfd p{fd, POLLIN, 0};
    const double left = deadline - now();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return false;
    char data[65536];
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) return false;
    buffer.append(data, static_cast<std::size_t>(n));
    return true;
  }
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // The answer's status and head; 0 when none came whole.
  int exchange(const std::string& request, std::string& head) {
    if (fd < 0) {
      fd = connect_from(1, port, false);
      if (fd < 0) return 0;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      drop();
      return 0;
    }
    const double deadline = now() + ANSWER_LIMIT;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return drop(), 0;
    head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    const int code = std::atoi(head.c_str() + 9);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t line;
        while ((line = buffer.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return drop(), 0;
        const std::size_t size = std::stoul(buffer.substr(0, line), nullptr, 16);
        while (buffer.size() < line + 2 + size + 2)
          if (!fill(deadline)) return drop(), 0;
        buffer.erase(0, line + 2 + size + 2);
        if (size == 0) return code;
      }
    }
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buffer.size() < length)
      if (!fill(deadline)) return drop(), 0;
    buffer.erase(0, length);
    return code;
  }
  int port = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT ASSET SORVEND_PID [CYCLES=10000] [CLIENTS=20]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string asset = argv[2];
  const int pid = std::atoi(argv[3]);
  const int cycles = argc > 4 ? std::atoi(argv[4]) : 10000;
  const int clients = std::max(1, argc > 5 ? std::atoi(argv[5]) : 20);

  std::mutex mutex;           // guards codes
  std::map<int, int> codes;   // status -> count; 0: no answer
  std::atomic<long> peak{0};  // KiB
  std::atomic<bool> sampling{true};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      if (sampling) peak = std::max(peak.load(), rss_kib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto churn = [&](int count) {
    std::atomic<int> left{count};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        Connection connection;
        connection.port = port;
        std::map<int, int> mine;
        while (left.fetch_sub(1) > 0) {
          std::string head;
          const int playlist = connection.exchange("GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n\r\n", head);
          ++mine[playlist];
          if (playlist != 200) continue;
          const std::size_t at = head.find("Set-Cookie: ");
          const std::string cookie = head.substr(at + 12, head.find(';', at) - at - 12);
          ++mine[connection.exchange(
              "GET /" + asset + "?seq=0 HTTP/1.1\r\nHost: bench\r\nCookie: " + cookie + "\r\n\r\n", head)];
        }
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& [code, n] : mine) codes[code] += n;
      });
    for (auto& t : threads) t.join();
  };

  const int first = std::min(100, cycles);
  churn(first);
  const long peak_first = peak.exchange(0);
  sampling = false;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after_first = rss_kib(pid);
  sampling = true;
  const auto started = std::chrono::steady_clock::now();
  churn(cycles - first);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  running = false;
  sampler.join();

  std::printf("%d cycles from %d clients, %.1f cycles/s after the first %d\n", cycles, clients,
              (cycles - first) / seconds, first);
  std::printf("answers:");
  for (const auto& [code, n] : codes) std::printf("  %s %d", code ? std::to_string(code).c_str() : "none:", n);
  std::printf("\n");
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  const auto ratio = [](long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  std::printf(
      "RSS: peak over the first %d cycles %.0f MiB, at rest after them %.0f MiB, peak over the rest %.0f MiB "
      "(%.2fx the first peak, %.2fx the rest figure)\n",
      first, mib(peak_first), mib(after_first), mib(peak.load()), ratio(peak.load(), peak_first),
      ratio(peak.load(), after_first));
  const auto none = codes.find(0);
  return none == codes.end() ? 0 : 1;
}
