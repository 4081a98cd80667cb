// A crowd of slow or stalled HLS segment readers against a running sorvend:
// READERS connections from ADDRESSES loopback addresses (127.0.0.2 on) each
// fetch the playlist and then a segment, and then read nothing ("stalled")
// or 2 KB a second ("slow"); whenever the server closes one, it connects
// again and does the same. Meanwhile a fresh client from 127.0.0.250 asks
// for a segment on a new connection every half second and times its first
// segment byte. After SECONDS the readers leave, and SETTLE seconds later
// (the reap time and more) sorvend's descriptors, threads and resident
// memory are set beside those it had before the crowd came (at rest after
// 20 players, SETTLE seconds before).
//
//   hls_crowd PORT ASSET SORVEND_PID [READERS=1000] [ADDRESSES=50]
//             [SECONDS=25] [MODE=stalled] [SETTLE=45]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int FRESH_HOST = 250;
constexpr double FRESH_LIMIT = 3.0;  // seconds a fresh client waits at most
constexpr std::size_t SLOW_BYTES_PER_SECOND = 2048;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Usage {
  long fds = -1;
  long threads = -1;
  long rss_kib = -1;
};

Usage usage_of(int pid) {
  Usage usage;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    usage.fds = 0;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++usage.fds;
    ::closedir(dir);
  }
  std::ifstream in(proc + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stol(line.substr(8));
  }
  return usage;
}

// One reader: playlist, then a segment of it, then as slow as its mode.
struct Reader {
  enum class Phase { CONNECTING, PLAYLIST, SEGMENT, DONE };
  int fd = -1;
  int host = 0;
  Phase phase = Phase::CONNECTING;
  std::string buffer;
  std::string cookie;
  double read_allowance = 0;
};

std::string header(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Seconds from the request to the first byte of segment data, -1 when none
// came within FRESH_LIMIT; head: seconds to the answer's head, -1 when none.
double fresh_segment(int port, const std::string& asset, double& head) {
  head = -1;
  const auto start = Clock::now();
  const int fd = connect_from(FRESH_HOST, port, true);
  if (fd < 0) return -1;
  const std::string request = "GET /" + asset + "?seq=1 HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  bool sent = false;
  std::string reply;
  double result = -1;
  while (seconds_since(start) < FRESH_LIMIT) {
    pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (!sent) {
      sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
      if (!sent) break;
      continue;
    }
    char data[4096];
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) break;
    reply.append(data, static_cast<std::size_t>(n));
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (head < 0) head = seconds_since(start);
    if (reply.compare(9, 3, "200") != 0) break;
    // The first chunk's size line, then at least one byte of its data.
    const std::size_t size_end = reply.find("\r\n", head_end + 4);
    if (size_end != std::string::npos && size_end + 2 < reply.size() && reply[head_end + 4] != '0') {
      result = seconds_since(start);
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s PORT ASSET SORVEND_PID [READERS=1000] [ADDRESSES=50] [SECONDS=25] [MODE=stalled|slow] "
                 "[SETTLE=45]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string asset = argv[2];
  const int pid = std::atoi(argv[3]);
  const int readers = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int addresses = std::clamp(argc > 5 ? std::atoi(argv[5]) : 50, 1, 240);
  const double seconds = std::clamp(argc > 6 ? std::atof(argv[6]) : 25.0, 5.0, 3600.0);
  const bool slow = argc > 7 && std::string(argv[7]) == "slow";
  const double settle = std::clamp(argc > 8 ? std::atof(argv[8]) : 45.0, 0.0, 3600.0);

  raise_descriptor_limit();

  // The baseline is sorvend at rest after a few players have come and gone,
  // with its buffer pool and stream threads as they stay.
  {
    std::vector<std::thread> warm_up;
    for (int i = 0; i < 20; ++i)
      warm_up.emplace_back([&] {
        double head;
        fresh_segment(port, asset, head);
      });
    for (auto& t : warm_up) t.join();
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  }
  const Usage baseline = usage_of(pid);
  std::atomic<bool> running{true};
  std::atomic<long> segments{0};
  std::atomic<long> peak_threads{0};
  std::atomic<long> peak_rss{0};

  std::thread sampler([&] {
    while (running) {
      const Usage now = usage_of(pid);
      peak_threads = std::max(peak_threads.load(), now.threads);
      peak_rss = std::max(peak_rss.load(), now.rss_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  // The crowd, on one thread.
  std::thread crowd([&] {
    std::vector<Reader> all(static_cast<std::size_t>(readers));
    for (std::size_t i = 0; i < all.size(); ++i) all[i].host = 2 + static_cast<int>(i) % addresses;
    const std::string playlist = "GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<pollfd> set;
    auto last = Clock::now();
    while (running) {
      const double elapsed = seconds_since(last);
      last = Clock::now();
      set.clear();
      for (Reader& r : all) {
        if (r.fd < 0) {
          r.fd = connect_from(r.host, port, true);
          r.phase = Reader::Phase::CONNECTING;
          r.buffer.clear();
        }
        short events = POLLRDHUP;
        if (r.phase == Reader::Phase::CONNECTING) events |= POLLOUT;
        if (r.phase == Reader::Phase::PLAYLIST || r.phase == Reader::Phase::SEGMENT) events |= POLLIN;
        if (r.phase == Reader::Phase::DONE && slow) {
          r.read_allowance = std::min(r.read_allowance + elapsed * SLOW_BYTES_PER_SECOND, 65536.0);
          if (r.read_allowance >= 1) events |= POLLIN;
        }
        set.push_back({r.fd, events, 0});
      }
      if (::poll(set.data(), set.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < set.size(); ++i) {
        Reader& r = all[i];
        if (!set[i].revents || r.fd < 0) continue;
        const auto drop = [&] {
          ::close(r.fd);
          r.fd = -1;
        };
        if (r.phase == Reader::Phase::CONNECTING) {
          if (!(set[i].revents & POLLOUT) || ::send(r.fd, playlist.data(), playlist.size(), MSG_NOSIGNAL) <= 0) {
            drop();
            continue;
          }
          r.phase = Reader::Phase::PLAYLIST;
          continue;
        }
        char data[65536];
        std::size_t want = sizeof data;
        if (r.phase == Reader::Phase::DONE) {
          if (!slow || r.read_allowance < 1) {
            // A stalled reader reads nothing; a hang-up ends it.
            if (set[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) drop();
            continue;
          }
          want = std::min(want, static_cast<std::size_t>(r.read_allowance));
        }
        const ssize_t n = ::recv(r.fd, data, want, 0);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop();
          continue;
        }
        if (r.phase == Reader::Phase::DONE) {
          r.read_allowance -= static_cast<double>(n);
          continue;
        }
        r.buffer.append(data, static_cast<std::size_t>(n));
        const std::size_t head_end = r.buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const std::string head = r.buffer.substr(0, head_end + 2);
        if (r.phase == Reader::Phase::PLAYLIST) {
          const std::string length = header(head, "Content-Length");
          if (length.empty() || r.buffer.size() < head_end + 4 + std::stoul(length)) continue;
          const std::string set_cookie = header(head, "Set-Cookie");
          r.cookie = set_cookie.substr(0, set_cookie.find(';'));
          const std::string segment =
              "GET /" + asset + "?seq=0 HTTP/1.1\r\nHost: bench\r\nCookie: " + r.cookie + "\r\n\r\n";
          if (head.compare(9, 3, "200") != 0 ||
              ::send(r.fd, segment.data(), segment.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(segment.size())) {
            drop();
            continue;
          }
          r.phase = Reader::Phase::SEGMENT;
          r.buffer.clear();
          continue;
        }
        // The segment's head is in: from here on the reader stalls.
        ++segments;
        r.phase = Reader::Phase::DONE;
        r.read_allowance = 0;
        r.buffer.clear();
      }
    }
    for (Reader& r : all)
      if (r.fd >= 0) ::close(r.fd);
  });

  // Let the crowd take its places first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> latencies;
  int late = 0;
  int unanswered = 0;
  std::string misses;
  const auto measured = Clock::now();
  while (seconds_since(measured) < seconds) {
    const double at = seconds_since(measured);
    double head;
    const double took = fresh_segment(port, asset, head);
    if (took < 0) {
      ++unanswered;
    } else {
      latencies.push_back(took * 1000);
      if (took > 1.0) ++late;
    }
    if (took < 0 || took > 1.0) {
      char miss[96];
      std::snprintf(miss, sizeof miss, " %.1f s in: head %.2f s, first byte %.2f s;", at, head, took);
      misses += miss;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const Usage during = usage_of(pid);
  running = false;
  crowd.join();
  sampler.join();
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const Usage after = usage_of(pid);

  std::printf("crowd: %d %s readers from %d addresses, %ld segment heads received\n", readers,
              slow ? "slow (2 KB/s)" : "stalled", addresses, segments.load());
  std::printf(
      "fresh client: %zu first segment bytes, %d within 1 s, %d later, %d none within %.0f s; "
      "p50 %.1f ms, p99 %.1f ms\n",
      latencies.size() + static_cast<std::size_t>(unanswered), static_cast<int>(latencies.size()) - late, late,
      unanswered, FRESH_LIMIT, percentile(latencies, 0.5), percentile(latencies, 0.99));
  if (!misses.empty()) std::printf("missed:%s\n", misses.c_str());
  std::printf("sorvend          before   during   peak     %.0f s after\n", settle);
  std::printf("descriptors      %-8ld %-8ld -        %ld\n", baseline.fds, during.fds, after.fds);
  std::printf("threads          %-8ld %-8ld %-8ld %ld\n", baseline.threads, during.threads, peak_threads.load(),
              after.threads);
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("RSS (MiB)        %-8.0f %-8.0f %-8.0f %.0f (%.2fx before)\n", mib(baseline.rss_kib), mib(during.rss_kib),
              mib(peak_rss.load()), mib(after.rss_kib),
              baseline.rss_kib > 0 ? static_cast<double>(after.rss_kib) / static_cast<double>(baseline.rss_kib) : 0.0);
  return late == 0 && unanswered == 0 ? 0 : 1;
}
