// A crowd of slow or stalled HLS segment readers against a running sorvend:
// READERS connections from ADDRESSES loopback addresses (127.0.0.2 on) each
// fetch the playlist and then a segment, and then read nothing ("stalled")
// or 2 KB a second ("slow"); whenever the server closes one, it connects
// again and does the same. In "mixed", each reader fetches its playlist on
// a connection of its own and asks for the segment on a new one, and then
// a third read nothing, a third read 188 bytes every 5 s, and a third read
// the segment and send the head of a next request, "GET /" and then one
// byte every 5 s. Meanwhile a fresh client from 127.0.0.250 asks for a
// segment on a new connection every half second and times its first
// segment byte, and sorvend's threads blocked reading a connection
// (workers waiting for a request) are counted. After SECONDS the readers leave, and SETTLE seconds later
// (the reap time and more) sorvend's descriptors, threads and resident
// memory are set beside those it had before the crowd came (at rest after
// 20 players, SETTLE seconds before).
//
//   hls_crowd PORT ASSET SORVEND_PID [READERS=1000] [ADDRESSES=50]
//             [SECONDS=25] [MODE=stalled|slow|mixed] [SETTLE=45]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
// "mixed": what a trickling reader takes, and a slow head sends, each time.
constexpr double TRICKLE_PERIOD = 5;
constexpr std::size_t TRICKLE_BYTES = 188;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Usage {
  long fds = -1;
  long threads = -1;
  long rss_kib = -1;
};

bool is_socket(const std::string& proc, long descriptor) {
  char target[64] = {};
  const std::string link = proc + "/fd/" + std::to_string(descriptor);
  return ::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0;
}

// Threads of the process waiting for a request's bytes on one connection:
// blocked reading a socket (recvfrom, or read for TLS), or polling one
// socket for input (a read with a deadline waits there first). The
// reception polls many connections at once, and threads that send poll for
// output, so neither counts.
int reading_threads(int pid) {
  int reading = 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* dir = ::opendir((proc + "/task").c_str());
  if (!dir) return -1;
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(proc + "/task/" + entry->d_name + "/syscall");
    long number = -1;
    std::string first, second;
    if (!(in >> number >> first >> second)) continue;
    const unsigned long arg0 = std::strtoul(first.c_str(), nullptr, 16);
    const unsigned long arg1 = std::strtoul(second.c_str(), nullptr, 16);
    if (number == SYS_recvfrom || number == SYS_read) {
      if (is_socket(proc, static_cast<long>(arg0))) ++reading;
    } else if ((number == SYS_poll || number == SYS_ppoll) && arg1 == 1 && memory >= 0) {
      pollfd wait{};
      if (::pread(memory, &wait, sizeof wait, static_cast<off_t>(arg0)) == static_cast<ssize_t>(sizeof wait) &&
          (wait.events & POLLIN) && is_socket(proc, wait.fd))
        ++reading;
    }
  }
  if (memory >= 0) ::close(memory);
  ::closedir(dir);
  return reading;
}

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

// One reader: playlist, then a segment of it, then as slow as its kind.
struct Reader {
  enum class Phase { CONNECTING, PLAYLIST, SEGMENT_CONNECTING, SEGMENT, DONE };
  enum class Kind { STALLED, SLOW, TRICKLING, SLOW_HEAD };
  int fd = -1;
  int host = 0;
  Kind kind = Kind::STALLED;
  Phase phase = Phase::CONNECTING;
  std::string buffer;
  std::string cookie;
  double read_allowance = 0;
  double next_trickle = 0;    // seconds since the crowd began
  std::size_t head_sent = 0;  // SLOW_HEAD: bytes of its next request sent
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
    std::fprintf(
        stderr,
        "usage: %s PORT ASSET SORVEND_PID [READERS=1000] [ADDRESSES=50] [SECONDS=25] [MODE=stalled|slow|mixed] "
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
  const std::string mode = argc > 7 ? argv[7] : "stalled";
  const bool slow = mode == "slow";
  const bool mixed = mode == "mixed";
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
  std::atomic<int> peak_reading{0};
  const int reading_at_rest = reading_threads(pid);

  std::thread sampler([&] {
    while (running) {
      const Usage now = usage_of(pid);
      peak_threads = std::max(peak_threads.load(), now.threads);
      peak_rss = std::max(peak_rss.load(), now.rss_kib);
      peak_reading = std::max(peak_reading.load(), reading_threads(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  // The crowd, on one thread.
  std::thread crowd([&] {
    std::vector<Reader> all(static_cast<std::size_t>(readers));
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i].host = 2 + static_cast<int>(i) % addresses;
      static constexpr Reader::Kind thirds[] = {Reader::Kind::STALLED, Reader::Kind::TRICKLING,
                                                Reader::Kind::SLOW_HEAD};
      all[i].kind = mixed ? thirds[i % 3] : slow ? Reader::Kind::SLOW : Reader::Kind::STALLED;
    }
    const std::string playlist = "GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    const std::string next_head = "GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<pollfd> set;
    const auto begun = Clock::now();
    auto last = begun;
    while (running) {
      const double elapsed = seconds_since(last);
      last = Clock::now();
      const double now = seconds_since(begun);
      set.clear();
      for (Reader& r : all) {
        if (r.fd < 0) {
          r.fd = connect_from(r.host, port, true);
          r.phase = Reader::Phase::CONNECTING;
          r.buffer.clear();
        }
        short events = POLLRDHUP;
        switch (r.phase) {
          case Reader::Phase::CONNECTING:
          case Reader::Phase::SEGMENT_CONNECTING: events |= POLLOUT; break;
          case Reader::Phase::PLAYLIST:
          case Reader::Phase::SEGMENT: events |= POLLIN; break;
          case Reader::Phase::DONE:
            if (r.kind == Reader::Kind::SLOW) {
              r.read_allowance = std::min(r.read_allowance + elapsed * SLOW_BYTES_PER_SECOND, 65536.0);
              if (r.read_allowance >= 1) events |= POLLIN;
            } else if (r.kind == Reader::Kind::TRICKLING && now >= r.next_trickle) {
              events |= POLLIN;
            } else if (r.kind == Reader::Kind::SLOW_HEAD) {
              // It reads what comes, and sends its next head byte by byte.
              events |= POLLIN;
              if (now >= r.next_trickle && r.head_sent < next_head.size()) events |= POLLOUT;
            }
            break;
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
        const auto send_text = [&](const std::string& text) {
          return ::send(r.fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
        };
        const std::string segment =
            "GET /" + asset + "?seq=0 HTTP/1.1\r\nHost: bench\r\nCookie: " + r.cookie + "\r\n\r\n";
        if (r.phase == Reader::Phase::CONNECTING || r.phase == Reader::Phase::SEGMENT_CONNECTING) {
          const bool first = r.phase == Reader::Phase::CONNECTING;
          if (!(set[i].revents & POLLOUT) || !send_text(first ? playlist : segment)) {
            drop();
            continue;
          }
          r.phase = first ? Reader::Phase::PLAYLIST : Reader::Phase::SEGMENT;
          continue;
        }
        char data[65536];
        std::size_t want = sizeof data;
        if (r.phase == Reader::Phase::DONE) {
          if (set[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            // A hang-up ends it, whatever it was doing.
            drop();
            continue;
          }
          if (r.kind == Reader::Kind::SLOW_HEAD && (set[i].revents & POLLOUT)) {
            if (!send_text(next_head.substr(r.head_sent, 1))) {
              drop();
              continue;
            }
            ++r.head_sent;
            r.next_trickle = now + TRICKLE_PERIOD;
          }
          if (r.kind == Reader::Kind::SLOW_HEAD && !(set[i].revents & POLLIN)) continue;
          if (r.kind == Reader::Kind::STALLED || !(set[i].revents & POLLIN)) continue;
          if (r.kind == Reader::Kind::TRICKLING) want = TRICKLE_BYTES;
          if (r.kind == Reader::Kind::SLOW) want = std::min(want, static_cast<std::size_t>(r.read_allowance));
        }
        const ssize_t n = ::recv(r.fd, data, want, 0);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop();
          continue;
        }
        if (r.phase == Reader::Phase::DONE) {
          r.read_allowance -= static_cast<double>(n);
          if (r.kind == Reader::Kind::TRICKLING) r.next_trickle = now + TRICKLE_PERIOD;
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
          if (head.compare(9, 3, "200") != 0) {
            drop();
            continue;
          }
          r.buffer.clear();
          if (mixed) {
            // The session is made; its segment is asked for on a connection
            // of its own.
            ::close(r.fd);
            r.fd = connect_from(r.host, port, true);
            r.phase = Reader::Phase::SEGMENT_CONNECTING;
            continue;
          }
          const std::string first_segment =
              "GET /" + asset + "?seq=0 HTTP/1.1\r\nHost: bench\r\nCookie: " + r.cookie + "\r\n\r\n";
          if (!send_text(first_segment)) {
            drop();
            continue;
          }
          r.phase = Reader::Phase::SEGMENT;
          continue;
        }
        // The segment's head is in: from here on the reader is as slow as
        // its kind; a slow head sends the start of its next request now.
        ++segments;
        r.phase = Reader::Phase::DONE;
        r.read_allowance = 0;
        r.buffer.clear();
        r.head_sent = 0;
        r.next_trickle = r.kind == Reader::Kind::SLOW_HEAD ? now : now + TRICKLE_PERIOD;
        if (r.kind == Reader::Kind::SLOW_HEAD) {
          const std::string start_of_head = next_head.substr(0, 5);  // "GET /"
          if (!send_text(start_of_head)) drop();
          r.head_sent = start_of_head.size();
          r.next_trickle = now + TRICKLE_PERIOD;
        }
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

  const char* kind = mixed  ? "mixed (stalled, 188 B per 5 s, reading with a next head at 1 B per 5 s; playlists apart)"
                     : slow ? "slow (2 KB/s)"
                            : "stalled";
  std::printf("crowd: %d %s readers from %d addresses, %ld segment heads received\n", readers, kind, addresses,
              segments.load());
  std::printf("workers reading a request: %d at rest, at most %d during the crowd\n", reading_at_rest,
              peak_reading.load());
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
