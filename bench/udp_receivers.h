#pragma once

// Loopback UDP receivers for the engine benchmarks: one socket per stream,
// served by several child processes (each a recvmmsg loop over its share of
// the sockets, optionally pinned to CPUs of their own), counting bytes and
// datagrams per window by the kernel's receive time stamp and the datagrams
// each socket dropped for want of room (SO_RXQ_OVFL). The kernel stamps a
// loopback datagram while the sender's system call delivers it, so the
// windows show when the sender sent; a receiver that falls behind shows as
// drops, not as lateness.
//
// With room for PCRs, they also note each program clock reference a
// datagram carries (in the transport-stream packets after an RTP header, if
// any) with the datagram's stamp, so that the PCR jitter as received can be
// reckoned.
//
// The receivers read every socket every 5 ms rather than sleep until a
// datagram comes: on loopback the sender's system call pays for waking a
// sleeping receiver, a cost that a sender to other machines never has and
// that would swamp the figures of a thousand streams. UDP_RECEIVERS_WAKE=1
// in the environment has them woken by each datagram instead.

#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "net/net/udp_socket.h"

namespace Bench {

inline double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The clock the senders pace by (sorvend's, GStreamer's, the floor's) and
// the benchmarks' time base. The kernel stamps a datagram on the wall
// clock, which a time service may slew against this one (by 0.5% on some
// machines: 40 ms over 8 s), so the receivers map each stamp onto it.
inline double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPUs from..to-1 of those this process may use; all of them when the range
// is empty or the set would be.
inline cpu_set_t cpu_range(int from, int to) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int index = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (index >= from && index < to) CPU_SET(cpu, &chosen);
    ++index;
  }
  return CPU_COUNT(&chosen) ? chosen : allowed;
}

class UdpReceivers {
public:
  // A PCR as received: the datagram's stamp, seconds from start(), and the
  // reference in 27 MHz ticks.
  struct Pcr {
    double at;
    std::uint64_t ticks;
  };

  // streams sockets on 127.0.0.1, counted in windows of `window` seconds
  // from the start given to start(); processes children share them; with
  // cpus non-null the children run on those CPUs only; each stream keeps
  // up to max_pcrs PCRs.
  UdpReceivers(int streams, int processes, double window_, std::size_t max_windows_, const cpu_set_t* cpus,
               std::size_t max_pcrs_ = 0)
      : count(static_cast<std::size_t>(streams)), window(window_), max_windows(max_windows_), max_pcrs(max_pcrs_) {
    std::vector<std::unique_ptr<Torvex::Net::UDPSocket>> sockets;
    for (std::size_t i = 0; i < count; ++i) {
      sockets.push_back(
          std::make_unique<Torvex::Net::UDPSocket>(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0)));
      const int room = 4 << 20;
      setsockopt(sockets.back()->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      const int on = 1;
      setsockopt(sockets.back()->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      setsockopt(sockets.back()->fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
      endpoints.push_back(sockets.back()->local_endpoint());
    }
    bytes =
        sizeof(Shared) + (2 * count * max_windows + 2 * count) * sizeof(std::uint64_t) + count * max_pcrs * sizeof(Pcr);
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return;
    shared = new (area) Shared{};
    shared->start = 1e300;
    processes = std::clamp(processes, 1, std::max(1, streams));
    for (int p = 0; p < processes; ++p) {
      const std::size_t from = count * static_cast<std::size_t>(p) / static_cast<std::size_t>(processes);
      const std::size_t to = count * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(processes);
      const pid_t child = fork();
      if (child == 0) {
        if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
        receive(sockets, from, to);
      }
      if (child > 0) children.push_back(child);
    }
    sockets.clear();
    while (shared->ready.load() < static_cast<int>(children.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~UdpReceivers() {
    if (!shared) return;
    shared->stop = true;
    for (pid_t child : children) waitpid(child, nullptr, 0);
    munmap(shared, bytes);
  }
  UdpReceivers(const UdpReceivers&) = delete;
  UdpReceivers& operator=(const UdpReceivers&) = delete;

  bool ok() const { return shared && !children.empty(); }
  const std::vector<Torvex::Net::EndPoint>& get_endpoints() const { return endpoints; }
  // Counting restarts from zero at `at` (monotonic_seconds); 1e300 stops it.
  void start(double at) {
    std::memset(counts(), 0, 2 * count * max_windows * sizeof(std::uint64_t));
    std::memset(pcr_counts(), 0, count * sizeof(std::uint64_t));
    shared->start = at;
  }
  void pause() { shared->start = 1e300; }
  const std::uint64_t* stream_bytes(std::size_t i) const { return counts() + i * max_windows; }
  const std::uint64_t* stream_datagrams(std::size_t i) const { return counts() + (count + i) * max_windows; }
  // Datagrams the socket dropped since it was made.
  std::uint64_t drops(std::size_t i) const { return counts()[2 * count * max_windows + i]; }
  // The PCRs stream i received since start(), in the order they came.
  std::size_t pcr_count(std::size_t i) const { return std::min<std::size_t>(pcr_counts()[i], max_pcrs); }
  const Pcr* pcrs(std::size_t i) const { return pcr_area() + i * max_pcrs; }

private:
  struct Shared {
    std::atomic<double> start;
    std::atomic<bool> stop;
    std::atomic<int> ready;
  };
  std::uint64_t* counts() const { return reinterpret_cast<std::uint64_t*>(shared + 1); }
  std::uint64_t* pcr_counts() const { return counts() + 2 * count * max_windows + count; }
  Pcr* pcr_area() const { return reinterpret_cast<Pcr*>(pcr_counts() + count); }

  // Notes the PCRs of a datagram of transport-stream packets, behind an RTP
  // header when its length says so.
  void note_pcrs(std::size_t i, const unsigned char* p, std::size_t length, double at) {
    constexpr std::size_t PACKET = 188;
    constexpr std::size_t RTP_HEADER = 12;
    const std::size_t skip = length % PACKET;
    if (max_pcrs == 0 || (skip != 0 && skip != RTP_HEADER)) return;
    for (std::size_t k = skip; k + PACKET <= length; k += PACKET) {
      const unsigned char* t = p + k;
      // Sync byte, an adaptation field of at least the flags and a PCR, the PCR flag.
      if (t[0] != 0x47 || !(t[3] & 0x20) || t[4] < 7 || !(t[5] & 0x10)) continue;
      const std::uint64_t base = (static_cast<std::uint64_t>(t[6]) << 25) | (static_cast<std::uint64_t>(t[7]) << 17) |
                                 (static_cast<std::uint64_t>(t[8]) << 9) | (static_cast<std::uint64_t>(t[9]) << 1) |
                                 (t[10] >> 7);
      const std::uint64_t extension = (static_cast<std::uint64_t>(t[10] & 1) << 8) | t[11];
      std::uint64_t& n = pcr_counts()[i];
      if (n < max_pcrs) pcr_area()[i * max_pcrs + n] = Pcr{at, base * 300 + extension};
      ++n;
    }
  }

  [[noreturn]] void receive(std::vector<std::unique_ptr<Torvex::Net::UDPSocket>>& sockets, std::size_t from,
                            std::size_t to) {
    const char* wake = std::getenv("UDP_RECEIVERS_WAKE");
    const bool woken = wake && std::strcmp(wake, "1") == 0;
    // Not woken, the receivers register no waiter on their sockets at all,
    // so that the sender's delivery finds nobody to wake.
    const int poller = epoll_create1(0);
    for (std::size_t i = from; woken && i < to; ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(poller, EPOLL_CTL_ADD, sockets[i]->fd, &e);
    }
    constexpr unsigned BATCH = 64;
    static char data[BATCH][2048];
    static char control[BATCH][128];
    mmsghdr messages[BATCH];
    iovec vectors[BATCH];
    std::uint64_t* lost = counts() + 2 * count * max_windows;
    ++shared->ready;
    epoll_event events[256];
    std::vector<std::size_t> ready;
    while (!shared->stop.load()) {
      ready.clear();
      if (woken) {
        const int n = epoll_wait(poller, events, 256, 50);
        for (int k = 0; k < n; ++k) ready.push_back(events[k].data.u64);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (std::size_t i = from; i < to; ++i) ready.push_back(i);
      }
      const double start = shared->start.load();
      for (const std::size_t i : ready) {
        for (;;) {
          for (unsigned m = 0; m < BATCH; ++m) {
            vectors[m] = iovec{data[m], sizeof data[m]};
            messages[m].msg_hdr = msghdr{};
            messages[m].msg_hdr.msg_iov = &vectors[m];
            messages[m].msg_hdr.msg_iovlen = 1;
            messages[m].msg_hdr.msg_control = control[m];
            messages[m].msg_hdr.msg_controllen = sizeof control[m];
          }
          const int got = recvmmsg(sockets[i]->fd, messages, BATCH, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          // The stamps are a few milliseconds old at most: the slew between
          // the clocks since then is microseconds.
          const double wall_ahead = wall_seconds() - monotonic_seconds();
          for (int m = 0; m < got; ++m) {
            double stamp = monotonic_seconds();
            for (cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr); c; c = CMSG_NXTHDR(&messages[m].msg_hdr, c)) {
              if (c->cmsg_level != SOL_SOCKET) continue;
              if (c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                stamp = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 - wall_ahead;
              } else if (c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t dropped = 0;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                lost[i] = dropped;
              }
            }
            const double at = stamp - start;
            if (at < 0 || at >= static_cast<double>(max_windows) * window) continue;
            const std::size_t w = static_cast<std::size_t>(at / window);
            counts()[i * max_windows + w] += messages[m].msg_len;
            counts()[(count + i) * max_windows + w] += 1;
            note_pcrs(i, reinterpret_cast<const unsigned char*>(data[m]), messages[m].msg_len, at);
          }
          if (got < static_cast<int>(BATCH)) break;
        }
      }
    }
    _exit(0);
  }

  std::size_t count;
  double window;
  std::size_t max_windows;
  std::size_t max_pcrs;
  std::vector<Torvex::Net::EndPoint> endpoints;
  std::vector<pid_t> children;
  Shared* shared = nullptr;
  std::size_t bytes = 0;
};

}  // namespace Bench
