// Slow clients against a running sorvend: CONNECTIONS connections from
// ADDRESSES loopback addresses (127.0.0.2 on) each send one byte of a
// request every DRIBBLE seconds and reconnect whenever the server closes
// them. Meanwhile a fresh client from 127.0.0.250 sends OPTIONS every half
// second on a new connection, and a stream set up from 127.0.0.251 over UDP
// is measured against its rate. Prints the OPTIONS latencies, how many took
// over a second, and the stream's received/expected byte ratio.
//
//   slow_clients PORT ASSET RATE_BPS [CONNECTIONS=1000] [ADDRESSES=50]
//                [SECONDS=30] [DRIBBLE=5] [TRANSPORT=RTP/AVP]
#include <arpa/inet.h>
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
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int TS_PACKET = 188;
constexpr int RTP_HEADER = 12;
// Holds no blank line, and sending it over and over does not form one, so the request stays
// incomplete however long a client dribbles. At 47 bytes and one byte every 5 s, a round takes 235
// s.
const char DRIBBLED[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: slow\r\n";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sends a request and reads until the blank line of the reply; the reply
// head, or "" on failure within `limit` seconds.
std::string exchange(int fd, const std::string& request, double limit) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string reply;
  const auto start = Clock::now();
  while (reply.find("\r\n\r\n") == std::string::npos) {
    // Worked out anew on each pass, so a reply that trickles in cannot stretch the total beyond
    // `limit`.
    const double left = limit - seconds_since(start);
    pollfd readable{fd, POLLIN, 0};
    // The added millisecond keeps a remainder such as 0.4 ms from becoming a zero timeout and a
    // busy loop. A timeout and a poll error both end the exchange.
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed; what had arrived of an unfinished head is dropped.
    if (n <= 0) return "";
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// Matches the name exactly as spelled, case included, and only at the start of a line. The 4
// covers the leading line break and the ": ", so for "Session" the value starts 11 characters
// after the match. A missing header gives "".
std::string header(const std::string& reply, const std::string& name) {
  const std::size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 4;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// One slow connection. `fd` is negative while there is none, `sent` counts the bytes of the
// current connection and picks the next one to send, and `next` is in seconds since `begin`.
struct Dribbler {
  int fd = -1;
  int host = 0;
  std::size_t sent = 0;
  double next = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s PORT ASSET RATE_BPS [CONNECTIONS=1000] [ADDRESSES=50] [SECONDS=30] [DRIBBLE=5] "
                 "[TRANSPORT=RTP/AVP]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string asset = argv[2];
  const double rate = std::atof(argv[3]);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 1000;
  // At most 240 keeps the slow hosts within 2 to 241, clear of 250 and 251, which the fresh client
  // and the stream use.
  const int addresses = std::clamp(argc > 5 ? std::atoi(argv[5]) : 50, 1, 240);
  const double seconds = std::clamp(argc > 6 ? std::atof(argv[6]) : 30.0, 5.0, 3600.0);
  const double dribble = argc > 7 ? std::atof(argv[7]) : 5.0;
  const std::string transport = argc > 8 ? argv[8] : "RTP/AVP";

  // Comes before the sockets are opened, as every slow connection holds a descriptor of its own.
  raise_descriptor_limit();

  std::atomic<bool> running{true};
  // Counts attempts: the first connect of each client and failed tries are in it too.
  std::atomic<long> reconnects{0};
  const auto begin = Clock::now();

  // The slow clients, on one thread.
  std::thread slow([&] {
    std::vector<Dribbler> all(static_cast<std::size_t>(connections));
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Deals the addresses out in turn: with 50 of them, client 49 gets host 51 and client 50
      // starts again at host 2.
      all[i].host = 2 + static_cast<int>(i) % addresses;
      // Spreads the first bytes over one dribble period instead of sending them in a burst: of
      // 1000 clients at 5 s, client 200 begins at 1.0 s.
      all[i].next = dribble * static_cast<double>(i) / static_cast<double>(all.size());
    }
    std::vector<pollfd> set;
    while (running) {
      const double now = seconds_since(begin);
      set.clear();
      for (Dribbler& d : all) {
        if (d.fd < 0) {
          d.fd = connect_from(d.host, port, true);
          d.sent = 0;
          ++reconnects;
        }
        if (d.fd >= 0 && now >= d.next) {
          // `sent` moves on only when the byte went out, so a failed send tries the same byte at
          // the next turn. The remainder wraps round the text without its terminating NUL.
          if (::send(d.fd, DRIBBLED + d.sent % (sizeof DRIBBLED - 1), 1, MSG_NOSIGNAL) == 1) ++d.sent;
          d.next = now + dribble;
        }
        // Added even when `fd` is negative, so that `set` and `all` share indexes. poll ignores
        // such entries and reports no events for them.
        set.push_back({d.fd, POLLIN | POLLRDHUP, 0});
      }
      if (::poll(set.data(), set.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (!set[i].revents || all[i].fd < 0) continue;
        char buffer[512];
        // The connection is kept only if bytes came and no hang-up was flagged. An end of stream,
        // an error or a hang-up closes it, and the next pass connects again.
        if (::recv(all[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 && !(set[i].revents & (POLLRDHUP | POLLHUP)))
          continue;
        ::close(all[i].fd);
        all[i].fd = -1;
      }
    }
    for (Dribbler& d : all)
      if (d.fd >= 0) ::close(d.fd);
  });

  // Let the slow clients take their places first.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(dribble, 5.0)));

  // The stream.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0 for the bind, so the system picks one; getsockname then writes it back here
  // for the SETUP request.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(loopback(251));
  ::bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t length = sizeof bound;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length);
  const int receive_buffer = 8 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int control = connect_from(251, port, false);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + asset;
  std::string reply = exchange(control,
                               "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport +
                                   ";unicast;client_port=" + std::to_string(ntohs(bound.sin_port)) + "\r\n\r\n",
                               10);
  const std::string session = header(reply, "Session").substr(0, header(reply, "Session").find(';'));
  reply = exchange(control, "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n", 10);
  if (session.empty() || reply.find(" 200 ") == std::string::npos)
    std::fprintf(stderr, "stream not started: %s\n", reply.c_str());

  std::atomic<std::uint64_t> payload{0};
  // The receiver reads from the start but counts only while this is set, which keeps the stream's
  // opening burst out of the ratio.
  std::atomic<bool> counting{false};
  std::thread receive([&] {
    char datagram[65536];
    while (running) {
      pollfd readable{receiver, POLLIN, 0};
      // The timeout lets the thread see `running` go false when no datagrams come.
      if (::poll(&readable, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(receiver, datagram, sizeof datagram, 0);
      if (n <= 0 || !counting) continue;
      const ssize_t ts = transport.rfind("RTP", 0) == 0 ? n - RTP_HEADER : n;
      // Counts whole transport packets only: 1328 bytes with an RTP header leave 1316, exactly
      // seven, while 1400 would leave 1388 and also count as 1316.
      if (ts > 0) payload += static_cast<std::uint64_t>(ts - ts % TS_PACKET);
    }
  });

  // The fresh client, with the stream's keep-alive on the side.
  std::vector<double> latencies;
  int late = 0, unanswered = 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the stream fills up
  counting = true;
  const auto measured = Clock::now();
  double next_keep_alive = 0;
  while (seconds_since(measured) < seconds) {
    // Taken before connecting, so the latency covers the connect as well as the reply.
    const auto sent = Clock::now();
    const int fd = connect_from(250, port, false);
    const std::string answer = fd >= 0 ? exchange(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 5) : "";
    const double took = seconds_since(sent);
    if (fd >= 0) ::close(fd);
    if (answer.find(" 200 ") == std::string::npos) {
      ++unanswered;
    } else {
      // Only answered requests enter the latencies; failures show up in `unanswered` alone.
      latencies.push_back(took * 1000);
      if (took > 1.0) ++late;
    }
    if (seconds_since(measured) >= next_keep_alive) {
      // Sent in the first round and then about every 10 s. It lies outside the timed part of the
      // OPTIONS request, so a slow answer here does not raise the latencies.
      exchange(control, "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", 5);
      next_keep_alive += 10;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Counting stops right before the window is read, so the bytes and the expected amount cover the
  // same stretch, which can run somewhat over `seconds`.
  counting = false;
  const double window = seconds_since(measured);
  // Ends both threads. They are joined before the receiver socket is closed and the totals are
  // printed, since `receive` still polls that socket until then.
  running = false;
  slow.join();
  receive.join();
  exchange(control, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n", 5);
  ::close(control);
  ::close(receiver);

  // Bits to bytes over the real window: 4000000 bit/s for 30 s is 15000000 bytes.
  const double expected = rate / 8 * window;
  std::printf("slow clients: %d connections from %d addresses, one byte every %g s, %ld (re)connects\n", connections,
              addresses, dribble, reconnects.load());
  std::printf(
      "fresh OPTIONS: %zu answered, %d unanswered, %d over 1 s; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      latencies.size(), unanswered, late, percentile(latencies, 0.5), percentile(latencies, 0.99),
      latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  std::printf("stream: %.0f of %.0f bytes expected over %.1f s, ratio %.3f\n", static_cast<double>(payload.load()),
              expected, window, static_cast<double>(payload.load()) / expected);
  // The exit status rests on the OPTIONS requests alone; the stream's ratio is printed but does
  // not change it.
  return late == 0 && unanswered == 0 ? 0 : 1;
}
