// Load figures for the HTTP and HTTP Live Streaming front ends against a
// running sorvend, side by side with the same server's RTP/UDP streams in
// the same run:
//   1. Rounds (ROUNDS in the environment, default 3) of N RTSP sessions
//      over RTP/UDP and then N chunked HTTP clients that read and
//      acknowledge as ordinary clients do (no TCP_QUICKACK), each measured
//      for SECONDS once the last stream has started (plus a second of
//      warm-up): the error of every 100 ms window against the rate, the
//      bytes in 10 ms windows, the PCR jitter (each PCR's arrival time less
//      its clock value, after taking out each stream's straight-line drift)
//      and sorvend's CPU time per stream-second; at the end the medians of
//      the rounds, HTTP set against UDP. With BEFORE_PID, BEFORE_RTSP_PORT
//      and BEFORE_HTTP_PORT (an older build running beside this one), its
//      measurements alternate with this build's and both are set side by
//      side.
//   2. N HLS clients at once, each fetching its playlist and then every
//      segment in a loop on one connection: segment time to first byte
//      (head and first data byte) p50/p99, and the CPU figure as well
//      (HLS_PORT 0 leaves this out).
//
//   http_load SORVEND_PID RTSP_PORT HTTP_PORT HLS_PORT ASSET [CLIENTS=100]
//             [RATE_BPS=4000000] [SECONDS=10]
//             [BEFORE_PID BEFORE_RTSP_PORT BEFORE_HTTP_PORT]
//
// The asset must be a transport stream paced at RATE_BPS, with PCRs, and
// longer than SECONDS plus the start-up time. Arrivals are timed by the
// kernel's receive time stamps: a datagram's own, and for a connection the
// time of the last segment a read reached, which is a datagram's own too
// when the reader keeps up and later than the segments it read before
// when it does not; four threads read, so that they keep up.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_seconds.h"
#include "net/net/tcp_client.h"
#include "net/net/tcp_stream.h"
#include "net/web/http_message.h"

namespace {

constexpr double WARM_UP = 1.0;     // seconds after the last stream started, left out
constexpr double START_LIMIT = 30;  // seconds the streams have to start in
constexpr double WINDOW = 0.1;      // for the rate error
constexpr double BURST_WINDOW = 0.01;
constexpr std::size_t TS_PACKET = 188;
constexpr std::size_t RTP_HEADER = 12;
constexpr std::size_t RECEIVING_THREADS = 4;

// The wall clock, which the kernel's receive time stamps are on.
double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One read with the kernel's time stamp of what it read: a datagram's, or
// for a connection that of the last segment the read reached (when the
// reader is prompt, the one segment that came). `at` stays as it was when
// there is none.
ssize_t read_stamped(int fd, char* data, std::size_t size, double& at) {
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec t{};
    std::memcpy(&t, CMSG_DATA(c), sizeof t);
    at = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  return n;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

// The receive buffer of every client socket, UDP and TCP alike: a client
// that falls behind for a moment has room, as one whose buffer the system
// tunes would, and does not stall its stream's server thread.
constexpr int RECEIVE_ROOM = 1 << 20;

int connect_to(int port, int room = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Before the connection, so that its window is sized by it.
  if (room) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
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

// What one stream's receiver saw: transport-stream packets as they came,
// counted by the time they were read, and its PCRs with their arrival
// times.
struct Media {
  std::string partial;  // the start of a packet not yet whole
  // The first packet's arrival: the receiving thread's, read by the one
  // that waits for every stream to start.
  std::atomic<double> first_at{0};
  int pcr_pid = -1;
  struct Pcr {
    double at;
    double clock;  // seconds
  };
  std::vector<Pcr> pcrs;
  std::vector<std::uint64_t> windows;  // bytes per WINDOW from the measured start
  std::vector<std::uint64_t> bursts;   // bytes per BURST_WINDOW
  double start = 1e300;                // the measured start
  double end = 1e300;

  void open_windows(double from, double seconds) {
    start = from;
    end = from + seconds;
    windows.assign(static_cast<std::size_t>(std::lround(seconds / WINDOW)), 0);
    bursts.assign(static_cast<std::size_t>(std::lround(seconds / BURST_WINDOW)), 0);
  }

  void take(const char* data, std::size_t n, double at) {
    while (n > 0) {
      if (partial.empty() && n >= TS_PACKET && data[0] == 0x47) {
        packet(reinterpret_cast<const unsigned char*>(data), at);
        data += TS_PACKET;
        n -= TS_PACKET;
        continue;
      }
      const std::size_t k = std::min(n, TS_PACKET - partial.size());
      partial.append(data, k);
      data += k;
      n -= k;
      // Out of step: find the next sync byte.
      while (!partial.empty() && partial[0] != 0x47) partial.erase(0, 1);
      if (partial.size() == TS_PACKET) {
        packet(reinterpret_cast<const unsigned char*>(partial.data()), at);
        partial.clear();
      }
    }
  }

  void packet(const unsigned char* p, double at) {
    if (first_at.load(std::memory_order_relaxed) == 0) first_at.store(at, std::memory_order_relaxed);
    if (at >= start && at < end) {
      windows[std::min(windows.size() - 1, static_cast<std::size_t>((at - start) / WINDOW))] += TS_PACKET;
      bursts[std::min(bursts.size() - 1, static_cast<std::size_t>((at - start) / BURST_WINDOW))] += TS_PACKET;
    }
    const bool adaptation = (p[3] & 0x20) != 0;
    if (!adaptation || p[4] < 7 || !(p[5] & 0x10)) return;
    const int pid = (p[1] & 0x1f) << 8 | p[2];
    if (pcr_pid < 0) pcr_pid = pid;
    if (pid != pcr_pid || at < start || at >= end) return;
    const std::uint64_t base = static_cast<std::uint64_t>(p[6]) << 25 | static_cast<std::uint64_t>(p[7]) << 17 |
                               static_cast<std::uint64_t>(p[8]) << 9 | static_cast<std::uint64_t>(p[9]) << 1 |
                               p[10] >> 7;
    const std::uint64_t extension = static_cast<std::uint64_t>(p[10] & 1) << 8 | p[11];
    pcrs.push_back({at, static_cast<double>(base * 300 + extension) / 27e6});
  }
};

// A chunked HTTP answer read as it comes, its body data handed to a Media.
struct HttpReader {
  enum class Phase { HEAD, SIZE, DATA, DATA_END, DONE };
  Phase phase = Phase::HEAD;
  std::string line;
  std::size_t left = 0;
  int code = 0;

  void take(const char* data, std::size_t n, double at, Media& media) {
    while (n > 0 && phase != Phase::DONE) {
      switch (phase) {
        case Phase::HEAD: {
          line.append(data, 1);
          ++data;
          --n;
          if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\r\n\r\n") == 0) {
            code = line.size() > 12 ? std::atoi(line.c_str() + 9) : 0;
            phase = code == 200 ? Phase::SIZE : Phase::DONE;
            line.clear();
          }
          break;
        }
        case Phase::SIZE: {
          line.append(data, 1);
          ++data;
          --n;
          if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            left = std::strtoul(line.c_str(), nullptr, 16);
            line.clear();
            phase = left ? Phase::DATA : Phase::DONE;
          }
          break;
        }
        case Phase::DATA: {
          const std::size_t k = std::min(n, left);
          media.take(data, k, at);
          data += k;
          n -= k;
          left -= k;
          if (left == 0) {
            phase = Phase::DATA_END;
            line.clear();
          }
          break;
        }
        case Phase::DATA_END:
          line.append(data, 1);
          ++data;
          --n;
          if (line.size() == 2) {
            line.clear();
            phase = Phase::SIZE;
          }
          break;
        case Phase::DONE: break;
      }
    }
  }
};

// One stream under measurement: a UDP socket that an RTSP session sends
// to, or an HTTP connection.
struct Receiver {
  int fd = -1;
  bool udp = false;
  HttpReader http;
  Media media;
  // The RTSP session that feeds a UDP receiver.
  std::unique_ptr<Torvex::Net::TCPClient> control;
  std::unique_ptr<Torvex::Net::TCPStream> control_stream;
  std::string session;
};

struct Figures {
  std::string name;
  std::size_t streams = 0;
  std::size_t started = 0;
  double elapsed = 0;
  double cpu_ms = -1;  // per stream-second
  double window_p50 = 0, window_p99 = 0, window_max = 0;
  double burst_p99 = 0, burst_max = 0;                    // bytes in 10 ms
  double jitter_p50 = 0, jitter_p99 = 0, jitter_max = 0;  // ms
  double rate_p50 = 0, rate_p99 = 0;
  bool ok() const { return streams > 0 && started == streams; }
};

// The measured stretch of a round, once every stream has started: its
// start, set by the waiting thread and read by the receiving ones.
struct Stretch {
  std::atomic<double> start{0};
  double seconds = 0;
  std::atomic<bool> stop{false};
};

// One receiving thread: reads its share of the receivers as they become
// readable, until the round stops.
void receive(std::vector<Receiver*> mine, Stretch& stretch) {
  const int poller = epoll_create1(0);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    epoll_event event{EPOLLIN, {.u64 = i}};
    epoll_ctl(poller, EPOLL_CTL_ADD, mine[i]->fd, &event);
    // Arrivals are timed by the kernel, so that this process's own delays
    // (on a busy machine) do not count against the server.
    const int on = 1;
    ::setsockopt(mine[i]->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  std::vector<epoll_event> events(256);
  std::vector<char> data(1 << 16);
  bool opened = false;
  while (!stretch.stop.load()) {
    if (!opened && stretch.start.load() != 0) {
      for (Receiver* r : mine) r->media.open_windows(stretch.start.load(), stretch.seconds);
      opened = true;
    }
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 5);
    const double read_at = now_seconds();
    for (int e = 0; e < ready; ++e) {
      Receiver& r = *mine[events[e].data.u64];
      for (;;) {
        double at = read_at;
        const ssize_t n = read_stamped(r.fd, data.data(), data.size(), at);
        if (n <= 0) break;
        const auto size = static_cast<std::size_t>(n);
        if (!r.udp)
          r.http.take(data.data(), size, at, r.media);
        else if (size % TS_PACKET == RTP_HEADER)
          r.media.take(data.data() + RTP_HEADER, size - RTP_HEADER, at);
        else
          r.media.take(data.data(), size, at);
      }
    }
  }
  ::close(poller);
}

// Reads every receiver, on RECEIVING_THREADS threads so that the readers
// keep up, until the last stream has started, then for the warm-up and
// `seconds` more, and works out the figures.
Figures measure(std::vector<Receiver>& receivers, int pid, double rate, double seconds, const std::string& name) {
  Figures f;
  f.name = name;
  f.streams = receivers.size();
  Stretch stretch;
  stretch.seconds = seconds;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < RECEIVING_THREADS; ++t) {
    std::vector<Receiver*> mine;
    for (std::size_t i = t; i < receivers.size(); i += RECEIVING_THREADS) mine.push_back(&receivers[i]);
    threads.emplace_back(receive, std::move(mine), std::ref(stretch));
  }
  const double began = now_seconds();
  const auto started = [&] {
    return std::all_of(receivers.begin(), receivers.end(), [](const Receiver& r) { return r.media.first_at.load(); });
  };
  while (!started() && now_seconds() - began < START_LIMIT) ::usleep(10000);
  const double start = now_seconds() + WARM_UP;
  stretch.start = start;
  ::usleep(static_cast<useconds_t>(WARM_UP * 1e6));
  const double cpu_before = cpu_seconds(pid);
  const double measured_from = now_seconds();
  while (now_seconds() < start + seconds) ::usleep(10000);
  const double cpu_after = cpu_seconds(pid);
  f.elapsed = now_seconds() - measured_from;
  stretch.stop = true;
  for (std::thread& t : threads) t.join();
  if (cpu_before >= 0 && cpu_after >= 0 && !receivers.empty())
    f.cpu_ms = (cpu_after - cpu_before) * 1000 / f.elapsed / static_cast<double>(receivers.size());

  std::vector<double> window_errors, bursts, jitter, rate_errors;
  for (const Receiver& r : receivers) {
    const Media& m = r.media;
    if (m.first_at.load() == 0) continue;
    ++f.started;
    std::uint64_t total = 0;
    for (std::uint64_t bytes : m.windows) {
      total += bytes;
      window_errors.push_back(std::fabs(static_cast<double>(bytes) * 8 / WINDOW - rate) / rate * 100);
    }
    for (std::uint64_t bytes : m.bursts) bursts.push_back(static_cast<double>(bytes));
    rate_errors.push_back(std::fabs(static_cast<double>(total) * 8 / seconds - rate) / rate * 100);
    // Arrival less clock, with the stream's straight-line drift (its rate
    // against the PCR clock's) taken out by least squares.
    const std::size_t n = m.pcrs.size();
    if (n < 3) continue;
    double st = 0, sd = 0, stt = 0, std_ = 0;
    for (const Media::Pcr& p : m.pcrs) {
      const double t = p.at - m.pcrs[0].at, d = p.at - p.clock - (m.pcrs[0].at - m.pcrs[0].clock);
      st += t;
      sd += d;
      stt += t * t;
      std_ += t * d;
    }
    const double count = static_cast<double>(n);
    const double slope = (count * std_ - st * sd) / (count * stt - st * st);
    const double offset = (sd - slope * st) / count;
    for (const Media::Pcr& p : m.pcrs) {
      const double t = p.at - m.pcrs[0].at, d = p.at - p.clock - (m.pcrs[0].at - m.pcrs[0].clock);
      jitter.push_back(std::fabs(d - offset - slope * t) * 1000);
    }
  }
  f.window_p50 = percentile(window_errors, 0.5);
  f.window_p99 = percentile(window_errors, 0.99);
  f.window_max = percentile(window_errors, 1.0);
  f.burst_p99 = percentile(bursts, 0.99);
  f.burst_max = percentile(bursts, 1.0);
  f.jitter_p50 = percentile(jitter, 0.5);
  f.jitter_p99 = percentile(jitter, 0.99);
  f.jitter_max = percentile(jitter, 1.0);
  f.rate_p50 = percentile(rate_errors, 0.5);
  f.rate_p99 = percentile(rate_errors, 0.99);
  return f;
}

bool exchange(Receiver& r, const std::string& request, Torvex::Web::HTTPMessage& reply) {
  *r.control_stream << request << std::flush;
  while (reply.read(*r.control_stream, false)) {
    if (!reply.method.empty()) {  // a request of the server's
      reply = Torvex::Web::HTTPMessage();
      continue;
    }
    return true;
  }
  return false;
}

// N RTSP sessions over RTP/UDP to receivers of this process, measured.
Figures udp_round(int pid, int rtsp_port, const std::string& asset, int count, double rate, double seconds,
                  const std::string& name) {
  const Torvex::Net::EndPoint server(Torvex::Net::IPAddress("127.0.0.1"), rtsp_port);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/" + asset;
  std::vector<Receiver> receivers(static_cast<std::size_t>(count));
  Figures failed;
  failed.name = name;
  for (Receiver& r : receivers) {
    r.udp = true;
    r.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_ROOM, sizeof RECEIVE_ROOM);
    if (::bind(r.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
      return failed;
    const int port = ntohs(local.sin_port);
    r.control = std::make_unique<Torvex::Net::TCPClient>(server, 5);
    if (!r.control->connected) {
      std::fprintf(stderr, "cannot connect to RTSP port %d\n", rtsp_port);
      return failed;
    }
    r.control_stream = std::make_unique<Torvex::Net::TCPStream>(*r.control, 1024, 1024);
    Torvex::Web::HTTPMessage reply;
    const std::string setup = "SETUP " + url +
                              " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(port) +
                              "-" + std::to_string(port + 1) + "\r\n\r\n";
    if (!exchange(r, setup, reply) || reply.code != 200) {
      std::fprintf(stderr, "SETUP answered %d %s\n", reply.code, reply.reason.c_str());
      return failed;
    }
    r.session = reply.headers.get("session");
    r.session = r.session.substr(0, r.session.find(';'));
    reply = Torvex::Web::HTTPMessage();
    if (!exchange(r, "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + r.session + "\r\n\r\n", reply)) {
      std::fprintf(stderr, "PLAY failed\n");
      return failed;
    }
  }
  Figures f = measure(receivers, pid, rate, seconds, name);
  for (Receiver& r : receivers) {
    Torvex::Web::HTTPMessage reply;
    exchange(r, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + r.session + "\r\n\r\n", reply);
    ::close(r.fd);
  }
  return f;
}

// N chunked HTTP clients, measured.
Figures http_round(int pid, int http_port, const std::string& asset, int count, double rate, double seconds,
                   const std::string& name) {
  std::vector<Receiver> receivers(static_cast<std::size_t>(count));
  for (Receiver& r : receivers) {
    r.fd = connect_to(http_port, RECEIVE_ROOM);
    if (r.fd < 0) {
      std::fprintf(stderr, "cannot connect to HTTP port %d\n", http_port);
      Figures failed;
      failed.name = name;
      return failed;
    }
    const std::string request = "GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    ::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  Figures f = measure(receivers, pid, rate, seconds, name);
  for (Receiver& r : receivers) ::close(r.fd);
  return f;
}

void print(const Figures& f) {
  std::printf("%-34s %3zu/%zu started, CPU %.3f ms/stream-s, rate error p99 %.3f%%\n", f.name.c_str(), f.started,
              f.streams, f.cpu_ms, f.rate_p99);
  std::printf(
      "%-34s 100 ms windows p50 %.2f%% p99 %.2f%% max %.2f%%; 10 ms bytes p99 %.0f max %.0f;"
      " PCR jitter p50 %.2f p99 %.2f max %.2f ms\n",
      "", f.window_p50, f.window_p99, f.window_max, f.burst_p99, f.burst_max, f.jitter_p50, f.jitter_p99, f.jitter_max);
  std::fflush(stdout);
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double ratio(double http, double udp) { return udp > 0 ? http / udp : 0; }

// One build's rounds: the medians of its HTTP figures set against those of
// its UDP ones.
struct Side {
  const char* name;
  int pid, rtsp_port, http_port;
  std::vector<Figures> udp, http;

  double udp_median(double Figures::*field) const {
    std::vector<double> v;
    for (const Figures& f : udp) v.push_back(f.*field);
    return median(v);
  }
  double http_median(double Figures::*field) const {
    std::vector<double> v;
    for (const Figures& f : http) v.push_back(f.*field);
    return median(v);
  }
  bool all_started() const {
    const auto ok = [](const Figures& f) { return f.ok(); };
    return std::all_of(udp.begin(), udp.end(), ok) && std::all_of(http.begin(), http.end(), ok);
  }

  void print_ratios() const {
    struct Row {
      const char* what;
      double Figures::*field;
      const char* unit;
      const char* goal;
    };
    static constexpr Row rows[] = {
        {"100 ms window error p50", &Figures::window_p50, "%", ""},
        {"100 ms window error p99", &Figures::window_p99, "%", " (goal 2x at most)"},
        {"largest bytes in 10 ms", &Figures::burst_max, "B", ""},
        {"PCR jitter p50", &Figures::jitter_p50, "ms", ""},
        {"PCR jitter p99", &Figures::jitter_p99, "ms", " (goal 2x at most)"},
        {"CPU per stream-second", &Figures::cpu_ms, "ms", " (goal 1.5x at most)"},
    };
    for (const Row& row : rows) {
      const double h = http_median(row.field), u = udp_median(row.field);
      std::printf("%-7s %-24s HTTP %9.3f %-2s UDP %9.3f %-2s HTTP/UDP %5.2fx%s\n", name, row.what, h, row.unit, u,
                  row.unit, ratio(h, u), row.goal);
    }
    if (!all_started()) std::printf("%-7s (not every stream started in every round)\n", name);
  }
};

// The HLS players' round, as it was.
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
  // consumed leaves the buffer once, at the end.
  bool parse() {
    std::size_t at = 0;
    const bool complete = parse_from(at);
    buffer.erase(0, at);
    return complete;
  }

  bool parse_from(std::size_t& at) {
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

void hls_round(int pid, int hls_port, const std::string& asset, int count, double seconds) {
  std::vector<Client> players(static_cast<std::size_t>(std::max(count, 0)));
  const std::string playlist = "GET /" + asset + " HTTP/1.1\r\nHost: bench\r\n";
  for (Client& c : players) {
    c.fd = connect_to(hls_port);
    if (c.fd < 0) {
      std::fprintf(stderr, "cannot connect to port %d\n", hls_port);
      return;
    }
    c.send(playlist + "\r\n", true);
  }
  std::vector<double> head_ms;
  std::vector<double> data_ms;
  int failures = 0;
  const auto on_complete = [&](Client& c) {
    if (c.keep_body) {  // a playlist
      c.segments.clear();
      std::istringstream lines(c.body);
      // Every line that is not a tag is a segment's URL, a path on this
      // server or relative to the playlist's.
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') c.segments.push_back(line[0] == '/' ? line : "/" + line);
      }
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
  };
  const int poller = epoll_create1(0);
  for (std::size_t i = 0; i < players.size(); ++i) {
    epoll_event event{EPOLLIN, {.u64 = i}};
    epoll_ctl(poller, EPOLL_CTL_ADD, players[i].fd, &event);
  }
  std::vector<epoll_event> events(512);
  std::vector<char> data(1 << 16);
  // Players have no stream to start: the warm-up counts from the first
  // request.
  const double start = now_seconds();
  double cpu_before = -1;
  double measured_from = 0;
  for (double now = start; now - start < seconds + WARM_UP; now = now_seconds()) {
    if (now - start >= WARM_UP && cpu_before < 0) {
      cpu_before = cpu_seconds(pid);
      measured_from = now;
      head_ms.clear();
      data_ms.clear();
      failures = 0;
    }
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 20);
    for (int e = 0; e < ready; ++e) {
      Client& c = players[events[e].data.u64];
      for (;;) {
        const ssize_t n = ::recv(c.fd, data.data(), data.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        c.buffer.append(data.data(), static_cast<std::size_t>(n));
        while (c.phase != Client::Phase::DONE && c.parse()) on_complete(c);
      }
    }
  }
  const double elapsed = now_seconds() - measured_from;
  const double cpu_after = cpu_seconds(pid);
  ::close(poller);
  for (Client& c : players) ::close(c.fd);
  std::printf("== HLS\n");
  std::printf("players                           %zu, measured %.1f s, %zu segments, %d not answered 200\n",
              players.size(), elapsed, head_ms.size(), failures);
  if (cpu_before >= 0 && cpu_after >= 0 && !players.empty())
    std::printf("sorvend CPU time per player       %.3f ms per second\n",
                (cpu_after - cpu_before) * 1000 / elapsed / static_cast<double>(players.size()));
  std::printf("segment time to the head          p50 %.2f ms, p99 %.2f ms\n", percentile(head_ms, 0.5),
              percentile(head_ms, 0.99));
  std::printf("segment time to the first data    p50 %.2f ms, p99 %.2f ms\n", percentile(data_ms, 0.5),
              percentile(data_ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s SORVEND_PID RTSP_PORT HTTP_PORT HLS_PORT ASSET [CLIENTS] [RATE_BPS] [SECONDS]"
                 " [BEFORE_PID BEFORE_RTSP_PORT BEFORE_HTTP_PORT]\n",
                 argv[0]);
    return 2;
  }
  const int pid = std::atoi(argv[1]);
  const int hls_port = std::atoi(argv[4]);
  const std::string asset = argv[5];
  const int count = std::max(argc > 6 ? std::atoi(argv[6]) : 100, 1);
  const double rate = argc > 7 ? std::atof(argv[7]) : 4000000;
  const double seconds = std::clamp(argc > 8 ? std::atof(argv[8]) : 10.0, 2.0, 600.0);
  const char* rounds_text = std::getenv("ROUNDS");
  const int rounds = std::clamp(rounds_text ? std::atoi(rounds_text) : 3, 1, 20);
  std::vector<Side> sides;
  if (argc > 11) sides.push_back({"before", std::atoi(argv[9]), std::atoi(argv[10]), std::atoi(argv[11]), {}, {}});
  sides.push_back({"after", pid, std::atoi(argv[2]), std::atoi(argv[3]), {}, {}});

  // Each round UDP, then HTTP, each build's after the other's, the first
  // build changing from round to round; between two the streams of the
  // last are stopped and reaped.
  for (int round = 1; round <= rounds; ++round) {
    for (const bool http : {false, true}) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
        const std::string name = "round " + std::to_string(round) + " " + side.name + (http ? " HTTP" : " UDP");
        Figures f = http ? http_round(side.pid, side.http_port, asset, count, rate, seconds, name)
                         : udp_round(side.pid, side.rtsp_port, asset, count, rate, seconds, name);
        print(f);
        (http ? side.http : side.udp).push_back(f);
        ::sleep(3);
      }
    }
  }
  std::printf("== medians of %d rounds of %d streams of each kind at %.0f bit/s, %.0f s each\n", rounds, count, rate,
              seconds);
  for (const Side& side : sides) side.print_ratios();
  if (sides.size() == 2) {
    const Side &before = sides[0], &after = sides[1];
    std::printf("HTTP after/before: window error p99 %.2fx, PCR jitter p99 %.2fx, CPU %.2fx\n",
                ratio(after.http_median(&Figures::window_p99), before.http_median(&Figures::window_p99)),
                ratio(after.http_median(&Figures::jitter_p99), before.http_median(&Figures::jitter_p99)),
                ratio(after.http_median(&Figures::cpu_ms), before.http_median(&Figures::cpu_ms)));
  }
  std::fflush(stdout);

  if (hls_port > 0) hls_round(pid, hls_port, asset, count, seconds);
  return 0;
}
