// RTSP clients that stop reading their interleaved media, against a sorvend
// this program starts: what they cost everyone else, measured side by side
// with a quiet stretch of the same length. In each round, a quiet stretch
// and then one with STALLED clients, each with two sessions of CLIP played
// at 12 times its rate on its connection, which it stops reading; once
// their connections are full, each sends a request, whose reply waits for
// the client until the send time-out (12 s) closes the connection. Over the
// 8 s after those requests (and over as long in the quiet stretch),
// another client sends a request on its connection and then OPTIONS on a
// new one, every 50 ms, and a UDP stream of CLIP at its rate, on a stream
// thread of its own, is received with the kernel's arrival stamps. Prints,
// for each stretch, the answers' p50, p99 and largest and the stream's
// largest gap between datagrams and its p99, and the stalled stretch's
// figures against the quiet one's.
//
//   stalled_readers SORVEND CLIP.ts RATE_BPS [STALLED=3] [ROUNDS=3]
//
// STALLED_KEEP=1 keeps sorvend's files and log.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_client.h"
#include "rtsp_exchange.h"
#include "sorvend_run.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int SEND_TIMEOUT = 12;
constexpr double MEASURED = 8;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
  std::vector<double> answers;  // ms
  std::vector<double> gaps;     // ms
};

// The kernel's arrival stamps of the UDP stream's datagrams, in seconds.
class StampedStream {
public:
  StampedStream() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin_port);
    const int on = 1, room = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    reader = std::thread([this] { read(); });
  }
  ~StampedStream() {
    running = false;
    reader.join();
    ::close(fd);
  }
  // The stamps from here on.
  std::size_t mark() {
    std::lock_guard<std::mutex> guard(mutex);
    return stamps.size();
  }
  std::vector<double> since(std::size_t from) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::vector<double>(stamps.begin() + static_cast<std::ptrdiff_t>(std::min(from, stamps.size())),
                               stamps.end());
  }
  int port = 0;

private:
  void read() {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (running) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      iovec part{data, sizeof data};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(fd, &message, MSG_DONTWAIT) <= 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        std::lock_guard<std::mutex> guard(mutex);
        stamps.push_back(static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9);
      }
    }
  }
  int fd = -1;
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<double> stamps;
  std::thread reader;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SORVEND CLIP.ts RATE_BPS [STALLED=3] [ROUNDS=3]\n", argv[0]);
    return 2;
  }
  const std::string sorvend = argv[1];
  char* clip = realpath(argv[2], nullptr);
  const int rate = std::atoi(argv[3]);
  const int stalled_count = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  if (!clip || rate <= 0) {
    std::fprintf(stderr, "%s: not a clip, or no rate\n", argv[2]);
    return 2;
  }
  raise_descriptor_limit();

  char pattern[] = "/tmp/stalled_readers.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string work = pattern;
  const std::string log_path = work + "/sorvend.log";
  // A port nothing listens on just now.
  int port = 0;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length) == 0)
      port = ntohs(any.sin_port);
    ::close(probe);
  }
  const std::string rates[] = {std::to_string(rate), std::to_string(12 * rate)};
  Bench::write_file(work + "/directory.xml",
                    std::string("<directory><assets><asset id='clip' file='") + clip + "' rate='" + rates[0] +
                        "'/><asset id='heavy' file='" + clip + "' rate='" + rates[1] +
                        "'/></assets><playlists><playlist id='looped' loop='yes'><content>clip</content></playlist>"
                        "<playlist id='heavy-looped' loop='yes'><content>heavy</content></playlist></playlists>"
                        "</directory>\n");
  Bench::write_file(work + "/sorvend.xml",
                    "<sorvend>\n  <background daemon='no'/>\n  <log level='3'/>\n"
                    "  <streams><keepalive timeout='120'/></streams>\n"
                    "  <groups><group id='media'><threads min='1' max='4'/><buffer size='65536'/></group>"
                    "<group id='steady'><threads min='1' max='1'/><buffer size='65536'/></group></groups>\n"
                    "  <inputs><file><direct read='no'/></file></inputs>\n"
                    "  <outputs><udp id='rtp'><group id='steady'/><filters><rtp/></filters></udp>"
                    "<tcp id='interleaved'><group id='media'/><send timeout='" +
                        std::to_string(SEND_TIMEOUT) +
                        "'/><filters><rtp/><rtsp-interleave/></filters></tcp></outputs>\n"
                        "  <directory><config-files><search directory='" +
                        work +
                        "/' pattern='directory.xml'/></config-files></directory>\n"
                        "  <controllers><rtsp><server address='127.0.0.1' port='" +
                        std::to_string(port) +
                        "' timeout='60' max-per-address='0'/><sessions><disconnect teardown='yes'/></sessions>"
                        "<transports><map transport='RTP/AVP' output='rtp' score='2'/>"
                        "<map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports>"
                        "<describe><response type='application/sdp'>v=0</response></describe></rtsp></controllers>\n"
                        "</sorvend>\n");
  const pid_t server = fork();
  if (server == 0) {
    if (!freopen(log_path.c_str(), "w", stdout)) _exit(127);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    execl(sorvend.c_str(), sorvend.c_str(), (work + "/sorvend.xml").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto finish = [&](int status) {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    if (std::getenv("STALLED_KEEP") || status != 0)
      std::fprintf(stderr, "sorvend's files are kept in %s\n", work.c_str());
    else
      std::system(("rm -rf '" + work + "'").c_str());
    return status;
  };
  if (server < 0 || !Bench::wait_configured(log_path)) {
    std::fprintf(stderr, "sorvend did not come up\n");
    return finish(1);
  }

  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
  int cseq = 1;
  const auto request = [&](const char* method, const std::string& asset, const std::string& more) {
    return std::string(method) + " " + base + asset + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + more +
           "\r\n";
  };
  StampedStream stream;
  const int victim = connect_from(1, port, false);
  const std::string victim_session =
      session_of(ask(victim, request("SETUP", "looped",
                                     "Transport: RTP/AVP;unicast;client_port=" + std::to_string(stream.port) + "-" +
                                         std::to_string(stream.port + 1) + "\r\n")));
  if (victim_session.empty() ||
      ask(victim, request("PLAY", "looped", "Session: " + victim_session + "\r\n")).find(" 200 ") ==
          std::string::npos) {
    std::fprintf(stderr, "the UDP stream did not start\n");
    return finish(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The answers and gaps over MEASURED seconds from now.
  const auto measure = [&] {
    Figures figures;
    const std::size_t from = stream.mark();
    const auto start = Clock::now();
    while (seconds_since(start) < MEASURED) {
      auto asked = Clock::now();
      if (ask(victim, request("GET_PARAMETER", "looped", "Session: " + victim_session + "\r\n")).empty()) break;
      figures.answers.push_back(seconds_since(asked) * 1000);
      asked = Clock::now();
      const int fresh = connect_from(1, port, false);
      const bool answered = fresh >= 0 && !ask(fresh, request("OPTIONS", "*", "")).empty();
      if (fresh >= 0) ::close(fresh);
      if (!answered) break;
      figures.answers.push_back(seconds_since(asked) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<double> stamps = stream.since(from);
    for (std::size_t k = 1; k < stamps.size(); ++k) figures.gaps.push_back((stamps[k] - stamps[k - 1]) * 1000);
    return figures;
  };
  const auto print = [](const char* what, const Figures& f) {
    std::printf("  %-8s answers %4zu  p50 %7.2f  p99 %7.2f  max %7.2f ms   gaps p99 %7.2f  max %7.2f ms\n", what,
                f.answers.size(), percentile(f.answers, 0.5), percentile(f.answers, 0.99), percentile(f.answers, 1.0),
                percentile(f.gaps, 0.99), percentile(f.gaps, 1.0));
  };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  std::printf(
      "== %d clients stalled on interleaved sessions at %d bit/s; another client's answers and a UDP stream "
      "at %d bit/s, over %.0f s quiet and %.0f s stalled, %d rounds\n",
      stalled_count, 12 * rate, rate, MEASURED, MEASURED, rounds);
  int status = 0;
  std::vector<double> answer_ratios, gap_ratios;
  for (int round = 1; round <= rounds; ++round) {
    const Figures quiet = measure();
    std::vector<std::pair<int, std::string>> clients;  // connections, and a session of each
    for (int k = 0; k < stalled_count; ++k) {
      const int fd = connect_from(2 + k, port, false);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string sessions[2];
      for (int s = 0; s < 2; ++s)
        sessions[s] = session_of(ask(fd, request("SETUP", "heavy-looped",
                                                 "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * s) +
                                                     "-" + std::to_string(2 * s + 1) + "\r\n")));
      // Both at once; neither answer is read.
      const std::string plays = request("PLAY", "heavy-looped", "Session: " + sessions[0] + "\r\n") +
                                request("PLAY", "heavy-looped", "Session: " + sessions[1] + "\r\n");
      ::send(fd, plays.data(), plays.size(), MSG_NOSIGNAL);
      clients.push_back({fd, sessions[0]});
    }
    // Full once nothing more comes in for a while; the server's side within
    // a second and a half more.
    std::vector<int> unread(clients.size(), -1);
    for (bool filling = true; filling;) {
      filling = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (std::size_t k = 0; k < clients.size(); ++k) {
        int bytes = 0;
        ::ioctl(clients[k].first, FIONREAD, &bytes);
        filling |= bytes != unread[k];
        unread[k] = bytes;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const auto& [fd, session] : clients) {
      const std::string asked = request("GET_PARAMETER", "heavy-looped", "Session: " + session + "\r\n");
      ::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL);
    }
    const Figures stalled = measure();
    for (const auto& client : clients) ::close(client.first);
    std::printf("-- round %d\n", round);
    print("quiet", quiet);
    print("stalled", stalled);
    answer_ratios.push_back(ratio(percentile(stalled.answers, 1.0), percentile(quiet.answers, 1.0)));
    gap_ratios.push_back(ratio(percentile(stalled.gaps, 1.0), percentile(quiet.gaps, 1.0)));
    std::printf("  stalled/quiet: slowest answer %.2fx, p99 %.2fx; widest gap %.2fx, p99 %.2fx\n", answer_ratios.back(),
                ratio(percentile(stalled.answers, 0.99), percentile(quiet.answers, 0.99)), gap_ratios.back(),
                ratio(percentile(stalled.gaps, 0.99), percentile(quiet.gaps, 0.99)));
    if (stalled.answers.size() < quiet.answers.size() / 2) {
      std::printf("  the stalled stretch was answered %zu times against %zu\n", stalled.answers.size(),
                  quiet.answers.size());
      status = 1;
    }
    // The stalled connections' close, before the next round's quiet stretch.
    std::this_thread::sleep_for(std::chrono::seconds(SEND_TIMEOUT));
  }
  std::printf("== medians of %d rounds, stalled/quiet: slowest answer %.2fx, widest gap %.2fx\n", rounds,
              percentile(answer_ratios, 0.5), percentile(gap_ratios, 0.5));
  ::close(victim);
  std::free(clip);
  return finish(status);
}
