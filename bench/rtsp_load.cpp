// Load figures for the RTSP front end against a running sorvend: opens N
// sessions over UDP to receivers on 127.0.0.1, then prints set-up latency
// (p50, p99), the server's CPU time per stream and each stream's pacing
// error against its rate over 100 ms windows.
//
//   rtsp_load PORT ASSET [SESSIONS=500] [RATE_BPS=4000000] [SECONDS=10]
//             [SORVEND_PID] [TRANSPORT=RTP/AVP]
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net/tcp_client.h"
#include "net/net/tcp_stream.h"
#include "net/net/udp_socket.h"
#include "net/web/http_message.h"

#include "cpu_seconds.h"

namespace {

using Clock = std::chrono::steady_clock;
// In seconds. It sets how many counters a session gets, which counter a datagram falls into, and
// the divisor that turns a window's bytes back into bit/s.
constexpr double WINDOW = 0.1;
constexpr int WARM_UP_WINDOWS = 10;  // first second: streams are filling up
constexpr int TS_PACKET = 188;
// Told apart from the payload by remainder: seven packets behind this header make 7 * 188 + 12 =
// 1328 bytes, and 1328 % 188 is 12, while bare packets leave 0.
constexpr int RTP_HEADER = 12;

// Members are destroyed in reverse order, so `stream`, which is built on `*control`, goes before
// the connection it uses. Keep `control` declared ahead of it.
struct Session {
  std::unique_ptr<Torvex::Net::UDPSocket> receiver;
  std::unique_ptr<Torvex::Net::TCPClient> control;
  std::unique_ptr<Torvex::Net::TCPStream> stream;
  std::string id;
  double setup_ms = 0;
  std::vector<std::uint64_t> window_bytes;
};

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Sends one request and reads messages until one has no method, which marks a response. True says
// only that a response came, whatever its status code; false means the stream ended first.
bool exchange(Session& s, const std::string& request, Torvex::Web::HTTPMessage& reply) {
  *s.stream << request << std::flush;
  while (reply.read(*s.stream, false)) {
    if (!reply.method.empty()) {  // an interleaved frame or a request of the server's
      reply = Torvex::Web::HTTPMessage();
      continue;
    }
    return true;
  }
  return false;
}

// Nearest-rank percentile: the smallest value with at least a share `p` of the list at or below
// it. For 10 values and p = 0.99, ceil(9.9) - 1 gives index 9, the largest; for p = 0.5 it is
// index 4. `values` is a copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT ASSET [SESSIONS] [RATE_BPS] [SECONDS] [SORVEND_PID] [TRANSPORT]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string asset = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 500;
  const double rate = argc > 4 ? std::atof(argv[4]) : 4000000;
  // The lower bound of 2 s gives 20 windows, so 10 are left to judge after the warm-up ones are
  // dropped.
  const double seconds = std::clamp(argc > 5 ? std::atof(argv[5]) : 10.0, 2.0, 600.0);
  const int pid = argc > 6 ? std::atoi(argv[6]) : -1;
  const std::string transport = argc > 7 ? argv[7] : "RTP/AVP";
  const Torvex::Net::EndPoint server(Torvex::Net::IPAddress("127.0.0.1"), port);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + asset;
  const int windows = static_cast<int>(seconds / WINDOW);

  int poller = epoll_create1(0);
  // Sized once and not resized afterwards, so the index stored with each socket in epoll stays
  // good. A negative count becomes zero sessions.
  std::vector<Session> sessions(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<double> setup_ms;
  std::vector<double> connect_ms;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Session& s = sessions[i];
    s.window_bytes.assign(static_cast<std::size_t>(windows), 0);
    // Port 0 lets the system choose a free port, which is read back below for the Transport
    // header.
    s.receiver = std::make_unique<Torvex::Net::UDPSocket>(Torvex::Net::EndPoint(server.host, 0));
    int big = 1 << 20;
    setsockopt(s.receiver->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The event carries the session's index rather than its descriptor, so the receive loop finds
    // the session without a search.
    epoll_event event{EPOLLIN, {.u64 = i}};
    epoll_ctl(poller, EPOLL_CTL_ADD, s.receiver->fd, &event);
    int client_port = s.receiver->local_endpoint().port;

    // Taken before connecting: the set-up latency runs from here to the SETUP reply and so
    // includes the connect time, which is also kept by itself. PLAY is not part of either.
    double started = now_seconds();
    s.control = std::make_unique<Torvex::Net::TCPClient>(server, 5);
    if (!s.control->connected) {
      std::fprintf(stderr, "session %zu: cannot connect to port %d\n", i, port);
      return 1;
    }
    connect_ms.push_back((now_seconds() - started) * 1000);
    s.stream = std::make_unique<Torvex::Net::TCPStream>(*s.control, 1024, 1024);
    Torvex::Web::HTTPMessage reply;
    std::string setup = "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport +
                        ";unicast;client_port=" + std::to_string(client_port) + "-" + std::to_string(client_port + 1) +
                        "\r\n\r\n";
    if (!exchange(s, setup, reply) || reply.code != 200) {
      std::fprintf(stderr, "session %zu: SETUP answered %d %s\n", i, reply.code, reply.reason.c_str());
      return 1;
    }
    s.setup_ms = (now_seconds() - started) * 1000;
    setup_ms.push_back(s.setup_ms);
    s.id = reply.headers.get("session");
    // Cuts off parameters: "1234;timeout=60" becomes "1234". Without a semicolon, find gives npos
    // and the whole value stays.
    s.id = s.id.substr(0, s.id.find(';'));
    reply = Torvex::Web::HTTPMessage();
    // Streams start one by one, so early ones already send while later ones are being set up. What
    // queues in their sockets meanwhile is read in the first measured windows, which the warm-up
    // skip leaves out.
    if (!exchange(s, "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + s.id + "\r\n\r\n", reply)) {
      std::fprintf(stderr, "session %zu: PLAY failed\n", i);
      return 1;
    }
  }

  // Receive for the measured time, counting TS payload per 100 ms window.
  double cpu_before = cpu_seconds(pid);
  double start = now_seconds();
  std::vector<char> datagram(65536);
  std::vector<epoll_event> events(256);
  for (double now = start; now - start < seconds; now = now_seconds()) {
    // The 50 ms timeout lets the loop notice the end of the run even when nothing arrives. Sockets
    // beyond the 256 events of one call stay ready and are reported by a later one.
    int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
    // One time stamp serves the whole batch, so bytes count in the window in which they are read,
    // not the one in which they arrived.
    double at = now_seconds() - start;
    int window = static_cast<int>(at / WINDOW);
    for (int e = 0; e < ready; ++e) {
      Session& s = sessions[events[e].data.u64];
      // Empties the socket; MSG_DONTWAIT makes recv fail instead of blocking once nothing is
      // queued.
      for (;;) {
        ssize_t n = recv(s.receiver->fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        std::size_t payload = static_cast<std::size_t>(n);
        if (payload % TS_PACKET == RTP_HEADER) payload -= RTP_HEADER;
        // The last wait can end past the final window: with 100 windows, 10.03 s gives index 100,
        // which has no counter.
        if (window < windows) s.window_bytes[static_cast<std::size_t>(window)] += payload;
      }
    }
  }
  double elapsed = now_seconds() - start;
  double cpu_after = cpu_seconds(pid);

  // Per stream: its rate over the whole measured time, and how far each
  // 100 ms window strays from the rate (one 1316-byte datagram is already
  // 2.6% of a window at 4 Mbit/s, so windows cannot be steadier than that).
  std::vector<double> rate_errors;
  std::vector<double> window_errors;
  int within = 0;
  for (const Session& s : sessions) {
    std::uint64_t total = 0;
    int used = 0;
    for (int w = WARM_UP_WINDOWS; w < windows; ++w) {
      std::uint64_t bytes = s.window_bytes[static_cast<std::size_t>(w)];
      total += bytes;
      ++used;
      // At 4 Mbit/s a window should hold 50000 bytes; 38 datagrams of 1316 bytes make 50008, an
      // error of 0.016%.
      window_errors.push_back(std::fabs(static_cast<double>(bytes) * 8 / WINDOW - rate) / rate * 100);
    }
    // Only the windows after the warm-up count, in the bytes and in the time alike: 100 windows
    // leave 90, or 9 s.
    double measured = used ? static_cast<double>(total) * 8 / (used * WINDOW) : 0;
    double error = std::fabs(measured - rate) / rate * 100;
    rate_errors.push_back(error);
    if (error <= 1.0) ++within;
  }
  // Runs after the elapsed time and CPU figures are taken, so closing the sessions does not weigh
  // on them. The replies are not checked.
  for (Session& s : sessions) {
    Torvex::Web::HTTPMessage reply;
    exchange(s, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + s.id + "\r\n\r\n", reply);
  }
  close(poller);

  std::printf("sessions                          %zu at %.0f bit/s, measured %.1f s\n", sessions.size(), rate, elapsed);
  std::printf("set-up latency                    p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(setup_ms, 0.5),
              percentile(setup_ms, 0.99), percentile(setup_ms, 1.0));
  std::printf("  of which connecting              p50 %.2f ms, p99 %.2f ms\n", percentile(connect_ms, 0.5),
              percentile(connect_ms, 0.99));
  // Either CPU reading below zero means no figure. Otherwise 2 s of CPU over 10 s with 500
  // sessions gives 2 * 1000 / 10 / 500 = 0.4 ms.
  if (cpu_before >= 0 && cpu_after >= 0 && !sessions.empty())
    std::printf("sorvend CPU time per stream       %.3f ms per second of stream\n",
                (cpu_after - cpu_before) * 1000 / elapsed / static_cast<double>(sessions.size()));
  else
    std::printf("sorvend CPU time per stream       (give SORVEND_PID to measure)\n");
  std::printf("rate error per stream              p50 %.3f%%, p99 %.3f%%, max %.3f%%\n", percentile(rate_errors, 0.5),
              percentile(rate_errors, 0.99), percentile(rate_errors, 1.0));
  std::printf("error of 100 ms windows           p50 %.3f%%, p99 %.3f%%, max %.3f%%\n", percentile(window_errors, 0.5),
              percentile(window_errors, 0.99), percentile(window_errors, 1.0));
  std::printf("streams within 1%% of their rate   %d of %zu\n", within, sessions.size());
  return 0;
}
