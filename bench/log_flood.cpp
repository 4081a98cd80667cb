// Log volume under garbage against a running sorvend: REQUESTS connections
// each send one garbage request (random bytes, junk lines, unknown methods,
// wrong versions and unreadable sessions in turn) and close, PARALLEL at a
// time. Prints how much the log file grew, in all and per request, against
// the goal of less than 1 MB for 10,000 requests.
//
//   log_flood PORT LOGFILE [REQUESTS=10000] [PARALLEL=20]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

long long file_size(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

std::string garbage(int kind, std::mt19937& random) {
  switch (kind % 6) {
    case 0: {
      std::string bytes(512, '\0');
      for (char& c : bytes) c = static_cast<char>(random() & 0xff);
      return bytes + "\r\n\r\n";
    }
    case 1: return "junk\r\nmore junk " + std::to_string(random()) + "\r\nstill junk\r\n\r\n";
    case 2: return "XYZ" + std::to_string(random() % 1000) + " rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    case 3: return "OPTIONS * RTSP/" + std::to_string(random() % 10) + ".9\r\n\r\n";
    case 4: return "PLAY rtsp://h/a RTSP/1.0\r\nSession: " + std::to_string(random()) + "\r\n\r\n";
    default: return "GET /" + std::to_string(random()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
}

void send_one(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Whatever answer comes, briefly; then go.
    pollfd readable{fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&readable, 1, 200) > 0) ::recv(fd, buffer, sizeof buffer, 0);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT LOGFILE [REQUESTS=10000] [PARALLEL=20]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const char* log = argv[2];
  const int requests = std::max(1, argc > 3 ? std::atoi(argv[3]) : 10000);
  const int parallel = std::clamp(argc > 4 ? std::atoi(argv[4]) : 20, 1, 200);

  const long long before = file_size(log);
  std::atomic<int> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < parallel; ++t)
    senders.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i; (i = next++) < requests;) send_one(port, garbage(i, random));
    });
  for (auto& sender : senders) sender.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Lines of the last connections and the suppression counts come late.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long long grown = file_size(log) - before;
  std::printf(
      "%d garbage requests in %.1f s: log grew %lld bytes (%.1f bytes a request); goal for 10,000: < 1 MB, "
      "%.0f%% of it\n",
      requests, took, grown, static_cast<double>(grown) / requests,
      100.0 * static_cast<double>(grown) * 10000.0 / requests / 1e6);
  return grown * 10000 / requests < 1000000 ? 0 : 1;
}
