// Churn against a running sorvend: CLIENTS parallel clients each run
// SETUP, PLAY, TEARDOWN cycles over their own connection until CYCLES have
// been run in all, and the status codes of every answer are counted (a 503
// is a claim the server had not yet given back). With the server's pid it
// prints its resident memory at rest after the first 100 cycles and after
// all of them.
//
//   rtsp_churn PORT ASSET [CYCLES=10000] [CLIENTS=20] [SORVEND_PID]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net/tcp_client.h"
#include "net/net/tcp_stream.h"
#include "net/web/http_message.h"

namespace {

// Resident set of a process in KiB; -1 when unreadable.
long rss_kib(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Client {
  std::unique_ptr<Torvex::Net::TCPClient> control;
  std::unique_ptr<Torvex::Net::TCPStream> stream;
  int cseq = 0;

  // The answer's status code, 0 when the connection failed.
  int ask(const std::string& request, std::string* session = nullptr) {
    *stream << request << "CSeq: " << ++cseq << "\r\n\r\n" << std::flush;
    Torvex::Web::HTTPMessage reply;
    while (reply.read(*stream, false)) {
      if (!reply.method.empty()) {  // an announcement of the server's
        reply = Torvex::Web::HTTPMessage();
        continue;
      }
      if (session) {
        *session = reply.headers.get("session");
        *session = session->substr(0, session->find(';'));
      }
      return reply.code;
    }
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT ASSET [CYCLES] [CLIENTS] [SORVEND_PID]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + argv[2];
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int clients = std::max(1, argc > 4 ? std::atoi(argv[4]) : 20);
  const int pid = argc > 5 ? std::atoi(argv[5]) : -1;
  const Torvex::Net::EndPoint server(Torvex::Net::IPAddress("127.0.0.1"), port);

  std::mutex mutex;                                 // guards codes
  std::map<std::string, std::map<int, int>> codes;  // method -> status -> count
  // Runs `count` cycles spread over the clients.
  const auto churn = [&](int count) {
    std::atomic<int> left{count};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        Client client;
        client.control = std::make_unique<Torvex::Net::TCPClient>(server, 5);
        if (!client.control->connected) return;
        client.stream = std::make_unique<Torvex::Net::TCPStream>(*client.control, 1024, 1024);
        const int client_port = 20000 + 2 * c;
        std::map<std::string, std::map<int, int>> mine;
        while (left.fetch_sub(1) > 0) {
          std::string session;
          const int setup = client.ask("SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=" +
                                           std::to_string(client_port) + "-" + std::to_string(client_port + 1) + "\r\n",
                                       &session);
          ++mine["SETUP"][setup];
          if (setup != 200) continue;
          ++mine["PLAY"][client.ask("PLAY " + url + " RTSP/1.0\r\nSession: " + session + "\r\n")];
          ++mine["TEARDOWN"][client.ask("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n")];
        }
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& [method, counts] : mine)
          for (const auto& [code, n] : counts) codes[method][code] += n;
      });
    for (auto& t : threads) t.join();
  };
  const auto at_rest = [&] {
    // The reaper's queue drains; the allocator settles.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return rss_kib(pid);
  };

  const long before = rss_kib(pid);
  const int first = std::min(100, cycles);
  churn(first);
  const long after_first = at_rest();
  const auto started = std::chrono::steady_clock::now();
  churn(cycles - first);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long after_all = at_rest();

  std::printf("%d cycles from %d clients (%.0f cycles/s after the first %d)\n", cycles, clients,
              (cycles - first) / seconds, first);
  int refused = 0;
  for (const auto& [method, counts] : codes) {
    std::printf("%-8s", method.c_str());
    for (const auto& [code, n] : counts) std::printf("  %d: %d", code, n);
    std::printf("\n");
    if (auto found = counts.find(503); found != counts.end()) refused += found->second;
  }
  std::printf("503 answers: %d\n", refused);
  if (pid > 0)
    std::printf("RSS at rest: start %ld KiB, after %d cycles %ld KiB, after %d cycles %ld KiB (ratio %.2f)\n", before,
                first, after_first, cycles, after_all,
                after_first > 0 ? static_cast<double>(after_all) / static_cast<double>(after_first) : 0.0);
  return refused ? 1 : 0;
}
