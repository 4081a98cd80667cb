// Start-up of many permanent streams at once on a running sorvend: starts
// it with an empty stream directory, writes a stream file of N streams of
// one page-cached asset to UDP receivers on 127.0.0.1 and sends SIGHUP, then
// counts what each receiver gets per 10 ms window by the kernel's time
// stamps. Prints, from the SIGHUP on: when each stream's first datagram
// came, when it was at its rate for good, and the largest 10 ms window of
// any stream against its nominal bytes.
//
//   start_bench SORVEND ASSET.ts [streams=1000] [rate=4000000] [seconds=8]
//               [receivers=4] [threads=2] [pin]
//
// START_BENCH_KEEP in the environment keeps sorvend's files and log;
// START_BENCH_UDP gives the UDP output's settings (its child elements);
// START_BENCH_START_THREADS=n sets the permanent controller's start/@threads;
// START_BENCH_DUMP=k prints stream k's bytes per 100 ms against its nominal
// bytes, and how many 10 ms windows of all streams went over 3 times theirs
// in each 100 ms.
//
// A stream is at its rate from the start of the first 200 ms window after
// which every 200 ms window (in 10 ms steps, to the end of the run) carries
// its nominal bytes within 10%: one 10 ms cycle of a stream thread is 5% of
// such a window.

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "udp_receivers.h"

namespace {

constexpr double WINDOW = 0.01;
constexpr std::size_t STEADY = 20;  // windows in the span that decides "at rate"
constexpr double TOLERANCE = 0.10;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1)))];
}

bool log_has(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(line) != std::string::npos;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SORVEND ASSET.ts [streams] [rate] [seconds] [receivers] [threads] [pin]\n",
                 argv[0]);
    return 2;
  }
  const std::string sorvend = argv[1];
  // The directory file lies elsewhere, so a relative path would be taken
  // from there.
  char* resolved = realpath(argv[2], nullptr);
  if (!resolved) {
    std::fprintf(stderr, "%s: no such asset\n", argv[2]);
    return 2;
  }
  const std::string asset = resolved;
  std::free(resolved);
  const int streams = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int rate = argc > 4 ? std::atoi(argv[4]) : 4000000;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 8.0;
  const int processes = argc > 6 ? std::atoi(argv[6]) : 4;
  const int threads = argc > 7 ? std::atoi(argv[7]) : 2;
  const bool pin = argc > 8 && std::string(argv[8]) == "pin";
  if (streams <= 0 || rate <= 0 || seconds < 1 || seconds > 120 || processes <= 0 || threads <= 0) {
    std::fprintf(stderr, "streams, rate, seconds (1-120), receivers and threads must be positive\n");
    return 2;
  }
  const std::size_t windows = static_cast<std::size_t>(seconds / WINDOW);

  const char* udp = std::getenv("START_BENCH_UDP");
  const std::string udp_settings = udp ? udp : "";
  // The permanent controller's own default unless asked.
  const char* starters = std::getenv("START_BENCH_START_THREADS");
  const std::string start_threads = starters ? "<start threads=\"" + std::string(starters) + "\"/>" : "";

  char pattern[] = "/tmp/start_bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string work = pattern;
  mkdir((work + "/streams").c_str(), 0700);
  const std::string log_path = work + "/sorvend.log";
  write_file(work + "/directory.xml", "<directory><assets><asset id=\"sample\" file=\"" + asset + "\" rate=\"" +
                                          std::to_string(rate) + "\"/></assets></directory>\n");
  write_file(work + "/sorvend.xml",
             "<sorvend>\n"
             "  <background daemon=\"no\"/>\n"
             "  <log level=\"" +
                 std::string(std::getenv("START_BENCH_KEEP") ? "3" : "2") +
                 "\"/>\n"
                 "  <groups><group><threads max=\"" +
                 std::to_string(threads) + "\"/><buffer size=\"1048576\" pool=\"" + std::to_string(2 * streams) +
                 "\"/></group></groups>\n"
                 "  <inputs><file><direct read=\"no\"/></file></inputs>\n"
                 "  <outputs><udp id=\"udp\">" +
                 udp_settings +
                 "</udp></outputs>\n"
                 "  <admission><capacity streams=\"" +
                 std::to_string(2 * streams) +
                 "\"/></admission>\n"
                 "  <directory><config-files><search directory=\"" +
                 work +
                 "/\" pattern=\"directory.xml\"/></config-files></directory>\n"
                 "  <controllers><permanent><search directory=\"" +
                 work + "/streams\" pattern=\"*.xml\"/>" + start_threads + "</permanent></controllers>\n</sorvend>\n");

  // Pinned, sorvend keeps a CPU for each stream thread and two more (main
  // thread, starting threads), and the receivers get the rest: receivers
  // woken by its sends then do not take the stream threads' CPUs.
  const cpu_set_t sender_cpus = Bench::cpu_range(0, threads + 2);
  const cpu_set_t receiver_cpus = Bench::cpu_range(threads + 2, CPU_SETSIZE);
  Bench::UdpReceivers receivers(streams, processes, WINDOW, windows, pin ? &receiver_cpus : nullptr);
  if (!receivers.ok()) return 1;

  const pid_t server = fork();
  if (server == 0) {
    const std::string config = work + "/sorvend.xml";
    if (!freopen(log_path.c_str(), "w", stdout)) _exit(127);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    if (pin) sched_setaffinity(0, sizeof sender_cpus, &sender_cpus);
    execl(sorvend.c_str(), sorvend.c_str(), config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (server < 0) return 1;
  int status = 1;
  const auto finish = [&] {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (std::getenv("START_BENCH_KEEP"))
      std::fprintf(stderr, "sorvend's files are kept in %s\n", work.c_str());
    else
      std::system(("rm -rf '" + work + "'").c_str());
  };
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = log_has(log_path, "Server dynamic state configured");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "sorvend did not come up; its log is in %s\n", log_path.c_str());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }

  std::ostringstream list;
  list << "<streams>\n";
  for (int i = 0; i < streams; ++i)
    list << "  <stream id=\"s" << i << "\" content=\"sample\" output=\"udp\"><destination address=\"127.0.0.1\" port=\""
         << receivers.get_endpoints()[static_cast<std::size_t>(i)].port << "\"/></stream>\n";
  list << "</streams>\n";
  write_file(work + "/streams/bench.xml", list.str());

  const double start = Bench::wall_seconds();
  receivers.start(start);
  kill(server, SIGHUP);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.2));
  receivers.pause();

  const double nominal = rate / 8.0 * WINDOW;
  std::vector<double> first, at_rate;
  double largest = 0;
  std::size_t silent = 0, never = 0, over = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i) {
    const std::uint64_t* bytes = receivers.stream_bytes(i);
    std::size_t w = 0;
    while (w < windows && bytes[w] == 0) ++w;
    if (w == windows) {
      ++silent;
      continue;
    }
    first.push_back(static_cast<double>(w) * WINDOW);
    for (std::size_t k = 0; k < windows; ++k) {
      const double ratio = static_cast<double>(bytes[k]) / nominal;
      largest = std::max(largest, ratio);
      if (ratio > 3) ++over;
    }
    // The last span off the rate; the stream is at rate after it.
    std::size_t settled = 0;
    std::uint64_t span = 0;
    for (std::size_t k = 0; k < windows; ++k) {
      span += bytes[k];
      if (k >= STEADY) span -= bytes[k - STEADY];
      if (k + 1 < STEADY) continue;
      if (std::fabs(static_cast<double>(span) - nominal * STEADY) > TOLERANCE * nominal * STEADY) settled = k + 1;
    }
    if (settled + STEADY >= windows)
      ++never;
    else
      at_rate.push_back(static_cast<double>(std::max(settled + 1, STEADY) - STEADY) * WINDOW);
  }

  if (const char* dump = std::getenv("START_BENCH_DUMP")) {
    const std::size_t which = static_cast<std::size_t>(std::atoi(dump));
    const std::uint64_t* bytes = receivers.stream_bytes(std::min(which, static_cast<std::size_t>(streams) - 1));
    for (std::size_t k = 0; k < windows; k += 10) {
      std::uint64_t sum = 0;
      for (std::size_t j = k; j < k + 10 && j < windows; ++j) sum += bytes[j];
      std::fprintf(stderr, "%.1f:%.2f ", static_cast<double>(k) * WINDOW, static_cast<double>(sum) / (nominal * 10));
    }
    std::fprintf(stderr, "\nwindows over 3x by 100 ms: ");
    for (std::size_t k = 0; k < windows; k += 10) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i)
        for (std::size_t j = k; j < k + 10 && j < windows; ++j)
          n += static_cast<double>(receivers.stream_bytes(i)[j]) > 3 * nominal;
      std::fprintf(stderr, "%.1f:%zu ", static_cast<double>(k) * WINDOW, n);
    }
    // A stream thread that stalls silences all its streams at once; a
    // stream whose buffers ran dry is silent alone.
    std::fprintf(stderr, "\nstreams silent for 30 ms or more after their first datagram, by 100 ms: ");
    for (std::size_t k = 0; k < windows; k += 10) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i) {
        const std::uint64_t* b = receivers.stream_bytes(i);
        std::size_t w = 0;
        while (w < windows && b[w] == 0) ++w;
        std::size_t run = 0;
        bool quiet = false;
        for (std::size_t j = std::max(k, w); j < k + 10 && j < windows && !quiet; ++j) {
          run = b[j] == 0 ? run + 1 : 0;
          quiet = run >= 3;
        }
        n += quiet;
      }
      std::fprintf(stderr, "%.1f:%zu ", static_cast<double>(k) * WINDOW, n);
    }
    std::fprintf(stderr, "\n");
  }
  std::printf("%d permanent streams of %d bit/s started by one SIGHUP, %d stream thread(s), %.1f s watched%s\n",
              streams, rate, threads, seconds, pin ? ", sorvend and receivers on CPUs of their own" : "");
  std::printf("first datagram after the SIGHUP    p50 %.2f s, p99 %.2f s, last %.2f s; never: %zu\n",
              percentile(first, 0.5), percentile(first, 0.99), percentile(first, 1.0), silent);
  if (at_rate.empty())
    std::printf("at rate for good after the SIGHUP  none; not by the end: %zu\n", never + silent);
  else
    std::printf("at rate for good after the SIGHUP  p50 %.2f s, p99 %.2f s, last %.2f s; not by the end: %zu\n",
                percentile(at_rate, 0.5), percentile(at_rate, 0.99), percentile(at_rate, 1.0), never + silent);
  std::printf("largest 10 ms window                %.2f x the nominal bytes; windows over 3x: %zu\n", largest, over);
  status = silent == 0 && never == 0 ? 0 : 1;
  finish();
  return status;
}
