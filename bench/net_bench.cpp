// Figures for the network layer: HTTP request parsing and writing, and
// gathered sends over a loopback TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "foundation/mt/sleep.h"
#include "foundation/mt/thread.h"
#include "net/net/socket.h"
#include "net/net/tcp_socket.h"
#include "net/web/http_message.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each round counts as units_per_round units. A round of 1316 bytes is 0.001316 MB, so 200000
// rounds make 263.2 MB, and taking 0.5 s they print 526 MB per second.
template <class F>
void measure(const char* what, long count, double units_per_round, const char* unit, F body) {
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) body();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %12.0f %s per second (%ld rounds in %.3f s)\n", what,
              static_cast<double>(count) * units_per_round / seconds, unit, count, seconds);
}

// A connected loopback pair: {sender, receiver}.
std::pair<int, int> loopback_pair() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so bind picks a free one. getsockname then writes it back into the same
  // address, which connect uses.
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // for a listening socket and queues the connection.
  int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {sender, receiver};
}

// Reads and discards until the peer shuts its side down.
class Drain : public Torvex::MT::Thread {
public:
  explicit Drain(int fd_) : fd(fd_) {}
  ~Drain() override { cancel(); }
  // Ends when read returns 0, after the peer's shutdown, or -1 on an error. Without this reader
  // the socket buffers would fill and the sender would stall.
  void run() override {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  // Borrowed: this class never closes it, main does so once the thread has ended.
  int fd;
};

}  // namespace

int main() {
  const std::string request =
      "GET /assets/film.ts?start=10&rate=2 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench/1.0\r\n"
      "Accept: */*\r\nCookie: session=1f; lang=en\r\nConnection: keep-alive\r\n\r\n";
  measure("HTTP request read", 50000, 1, "requests", [&] {
    // Parsing consumes the stream, so each round needs a fresh one, and the cost of building it is
    // included in the figure.
    std::istringstream is(request);
    Torvex::Web::HTTPMessage m;
    m.read(is, true);
  });

  Torvex::Web::HTTPMessage response;
  response.version = "HTTP/1.1";
  response.code = 200;
  response.reason = "OK";
  response.headers.put("server", "sorvend");
  response.headers.put_date("date");
  response.headers.put("Content-Type", "video/MP2T");
  response.body = std::string(1316, 'x');
  measure("HTTP response write (1316-byte body)", 50000, 1, "responses", [&] {
    std::ostringstream os;
    response.write(os, false);
  });

  // Seven 188-byte packets per send, as a TCP output gathers them.
  auto [sender_fd, receiver_fd] = loopback_pair();
  Torvex::Net::Socket sender(sender_fd);
  Drain drain(receiver_fd);
  drain.start();
  char packets[7][188] = {};
  // The rate is that of handing data to the kernel: the clock stops after the last send, when the
  // receiver may still have bytes to read.
  measure("gathered send of 7 x 188 bytes", 200000, 7 * 188 / 1e6, "MB", [&] {
    iovec iov[7];
    for (int i = 0; i < 7; ++i) iov[i] = {packets[i], 188};
    sender.csendmsg(iov, 7, 0);
  });
  // The shutdown lets the drain thread read end of stream and finish. The descriptor is closed
  // after that, so the thread never reads from a closed or reused number.
  sender.shutdown();
  while (drain.is_active()) Torvex::MT::sleep_us(1000);
  ::close(receiver_fd);
  return 0;
}
