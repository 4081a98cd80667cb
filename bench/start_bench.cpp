// Many UDP streams of one page-cached transport-stream asset, started at
// once, counted per 10 ms window by the kernel's receive time stamps in
// receivers on 127.0.0.1. The sender is one of:
// - a sorvend program: started with an empty stream directory; a stream
//   file of N permanent streams is written and SIGHUP sent;
// - "floor": the least a paced sender can do on this machine, a process
//   that sends each stream's due datagrams every 10 ms as one segmentation
//   offload send, all of a cycle's through one io_uring submission per
//   thread, straight from a mapping of the asset;
// - "floor-buffered": the same, sending from two read buffers per stream of
//   sorvend's size, which one thread refills from the mapping as they are
//   spent: what the machine does to a sender whose memory cycles as much;
// - "gstreamer": one `gst-launch-1.0 filesrc ! tsparse alignment=7 !
//   udpsink sync=true` process per stream.
// Prints, from the start on: when each stream's first datagram came, when
// it was at its rate for good, and the largest 10 ms window of any stream
// against its nominal bytes in the first `seconds`. With START_BENCH_STEADY
// set to FROM,LENGTH (seconds from the start), it also prints for that
// stretch: the sender's CPU time per stream-second, the error of every
// stream's 100 ms windows against their nominal bytes (p50, p99, max), the
// largest 10 ms window, and the PCR jitter as received (p99, max).
//
//   start_bench SENDER ASSET.ts [streams=1000] [rate=4000000] [seconds=8]
//               [receivers=4] [threads=2] [pin]
//
// START_BENCH_KEEP in the environment keeps sorvend's files and log;
// START_BENCH_UDP gives the UDP output's settings (its child elements);
// START_BENCH_START_THREADS=n sets the permanent controller's start/@threads;
// START_BENCH_BUFFER gives the size in bytes of a stream's two read buffers
// (sorvend's buffer/@size, the buffered floor's), 1 MiB unless set;
// START_BENCH_SLEEP gives sorvend's sleep/@time in microseconds, its own
// default when empty;
// START_BENCH_STALL=EVERY,FOR (milliseconds) stops every sender process
// (SIGSTOP) for FOR ms, from 1 s after the start on, once in every EVERY ms
// on average (at random, between a half and one and a half times EVERY
// apart, so that the stalls fall at every phase of a sender's cycles): each
// sender's recovery from late wakes is then measured under like stalls,
// whatever the machine does;
// START_BENCH_DUMP=k prints stream k's bytes per 100 ms against its nominal
// bytes, and how many 10 ms windows of all streams went over 3 times theirs
// in each 100 ms; START_BENCH_PCR_DUMP=1 prints, for each stream, the PCRs
// of the steady stretch that lie over 5 ms off its median (when, and by
// how much): a stream thread's stall moves all its streams' PCRs at once,
// a stream whose due times straddle its thread's cycles moves by a cycle;
// START_BENCH_LARGEST_DUMP=1 prints the 10 ms windows around the largest.
//
// A stream is at its rate from the start of the first 200 ms window after
// which every 200 ms window (in 10 ms steps, to the end of the run) carries
// its nominal bytes within 10%: one 10 ms cycle of a stream thread is 5% of
// such a window.
// A PCR's jitter is how far its arrival, less its own time, lies from the
// median of its stream's over the stretch: a sender that keeps the stream's
// clock shows the spread of its cycles within the data, one that falls
// behind and catches up shows how far it fell.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu_seconds.h"
#include "net/net/send_ring.h"
#include "net/net/socket_address.h"
#include "sorvend_run.h"
#include "udp_receivers.h"

namespace {

constexpr double WINDOW = 0.01;
constexpr std::size_t STEADY = 20;  // windows in the span that decides "at rate"
constexpr double TOLERANCE = 0.10;
constexpr std::size_t PER_100MS = 10;
constexpr std::size_t PCRS_PER_SECOND = 100;  // room; the bench's asset has 50
constexpr double PCR_HZ = 27e6;
constexpr std::size_t DATAGRAM = 1316;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1)))];
}

std::atomic<bool> floor_stop{false};

// A stream's two read buffers in the buffered floor sender, each a block
// of consecutive datagrams of the asset, refilled by one thread for all
// streams (as a server's main thread refills its streams' buffers): its
// memory then cycles through as many bytes as a server's with buffers of
// that size.
struct FloorBuffers {
  std::unique_ptr<unsigned char[]> memory;  // two blocks
  std::atomic<std::size_t> filled{0};       // blocks copied in, by the refill
  std::atomic<std::size_t> sent{0};         // datagrams sent, by the sender
};

// The floor sender's streams, served by one thread each share: every 10 ms
// on one grid, each stream's due datagrams (at most a batch of 32, as the
// UDP output's default) go as one offload send, from the mapping or from
// the stream's buffers, and the thread submits them all at once.
void floor_thread(const unsigned char* asset, std::size_t length, const std::vector<Torvex::Net::EndPoint>& targets,
                  std::size_t from, std::size_t to, int rate, std::atomic<int>& set_up, std::atomic<double>& begin,
                  FloorBuffers* buffers, std::size_t block) {
  constexpr std::size_t BATCH = 32;
  struct Send {
    int fd = -1;
    sockaddr_in to{};
    iovec vectors[2]{};
    msghdr header{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    std::size_t sent = 0;  // datagrams
  };
  std::vector<Send> sends(to - from);
  for (std::size_t i = from; i < to; ++i) {
    Send& s = sends[i - from];
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    s.to = Torvex::Net::to_sockaddr(targets[i]);
  }
  const std::size_t total = length / DATAGRAM;
  std::unique_ptr<Torvex::Net::SendRing> ring = Torvex::Net::SendRing::open(1024);
  ++set_up;
  while (begin.load() == 0 && !floor_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double start = begin.load();
  // Each thread cycles at a phase of its own against the receivers' 10 ms
  // windows, as a server's threads do: cycles on the windows' edges would
  // flatter the window figures.
  std::random_device seed;
  double deadline = start + std::uniform_real_distribution<double>(0, WINDOW)(seed);
  while (!floor_stop.load()) {
    const double now = Bench::monotonic_seconds();
    const std::size_t due =
        std::min(total, static_cast<std::size_t>(std::max(0.0, now - start) * rate / 8.0 / DATAGRAM));
    for (std::size_t i = from; i < to; ++i) {
      Send& s = sends[i - from];
      FloorBuffers* b = buffers ? &buffers[i] : nullptr;
      // Buffered, only what the refill has copied in can go.
      const std::size_t ready = b ? b->filled.load(std::memory_order_acquire) * block : total;
      const std::size_t n = std::min({BATCH, due - std::min(due, s.sent), ready - std::min(ready, s.sent)});
      if (n == 0 || s.fd < 0) continue;
      std::size_t pieces = 0;
      for (std::size_t at = s.sent, left = n; left > 0; ++pieces) {
        // A buffer's end splits the send's bytes in two pieces.
        const std::size_t run = b ? std::min(left, block - at % block) : left;
        const unsigned char* data =
            b ? b->memory.get() + ((at / block) % 2 * block + at % block) * DATAGRAM : asset + at * DATAGRAM;
        s.vectors[pieces] = iovec{const_cast<unsigned char*>(data), run * DATAGRAM};
        at += run;
        left -= run;
      }
      s.header = msghdr{};
      s.header.msg_name = &s.to;
      s.header.msg_namelen = sizeof s.to;
      s.header.msg_iov = s.vectors;
      s.header.msg_iovlen = pieces;
      s.header.msg_control = s.control;
      s.header.msg_controllen = sizeof s.control;
      cmsghdr* c = CMSG_FIRSTHDR(&s.header);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t size = DATAGRAM;
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      if (!ring || !ring->add(s.fd, s.header, 0)) {
        if (ring) ring->submit([](std::uint64_t, int) {});
        if (!ring || !ring->add(s.fd, s.header, 0)) sendmsg(s.fd, &s.header, MSG_DONTWAIT);
      }
      s.sent += n;
    }
    // Submitted before a buffer is handed back: the ring's sends read it.
    if (ring) ring->submit([](std::uint64_t, int) {});
    for (std::size_t i = from; buffers && i < to; ++i)
      buffers[i].sent.store(sends[i - from].sent, std::memory_order_release);
    deadline += WINDOW;
    const double rest = deadline - Bench::monotonic_seconds();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
  }
  for (Send& s : sends)
    if (s.fd >= 0) close(s.fd);
}

// Copies the stream's next blocks into the buffers its sender has spent
// (both, before its first send), up to the asset's end.
void refill_stream(const unsigned char* asset, std::size_t length, FloorBuffers& b, std::size_t block) {
  const std::size_t blocks = (length / DATAGRAM + block - 1) / block;
  const std::size_t spent = b.sent.load(std::memory_order_acquire) / block;
  for (std::size_t f = b.filled.load(std::memory_order_relaxed); f < std::min(spent + 2, blocks); ++f) {
    const std::size_t offset = f * block * DATAGRAM;
    std::memcpy(b.memory.get() + f % 2 * block * DATAGRAM, asset + offset, std::min(block * DATAGRAM, length - offset));
    b.filled.store(f + 1, std::memory_order_release);
  }
}

// Refills every stream's spent buffers every 2 ms.
void floor_refill(const unsigned char* asset, std::size_t length, FloorBuffers* buffers, std::size_t streams,
                  std::size_t block) {
  while (!floor_stop.load()) {
    for (std::size_t i = 0; i < streams; ++i) refill_stream(asset, length, buffers[i], block);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The floor sender's process; ends on SIGTERM. With `buffer` bytes, each
// stream sends from two buffers of that size (whole datagrams of it). Once
// ready it writes a byte to `ready` and reads its start (monotonic seconds)
// from `go`, so that neither its mapping nor its buffers' first fill count
// as its start.
[[noreturn]] void run_floor(const std::string& asset, const std::vector<Torvex::Net::EndPoint>& targets, int rate,
                            int threads, std::size_t buffer, int ready, int go) {
  signal(SIGTERM, [](int) { floor_stop = true; });
  const int fd = open(asset.c_str(), O_RDONLY);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) _exit(1);
  const std::size_t length = static_cast<std::size_t>(status.st_size);
  void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) _exit(1);
  const auto* data = static_cast<const unsigned char*>(map);
  const std::size_t block = std::max<std::size_t>(1, buffer / DATAGRAM);
  std::unique_ptr<FloorBuffers[]> buffers;
  std::thread refill;
  if (buffer > 0) {
    buffers = std::make_unique<FloorBuffers[]>(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) buffers[i].memory.reset(new unsigned char[2 * block * DATAGRAM]);
    // Filled before the clock starts, as a server fills a stream's buffers
    // before its first send: the start's own figures mean nothing here.
    for (std::size_t i = 0; i < targets.size(); ++i) refill_stream(data, length, buffers[i], block);
  }
  std::atomic<int> set_up{0};
  std::atomic<double> begin{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const std::size_t from = targets.size() * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
    const std::size_t to = targets.size() * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
    workers.emplace_back(floor_thread, data, length, std::cref(targets), from, to, rate, std::ref(set_up),
                         std::ref(begin), buffers.get(), block);
  }
  while (set_up.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double start = 0;
  if (write(ready, "r", 1) != 1 || read(go, &start, sizeof start) != static_cast<ssize_t>(sizeof start)) _exit(1);
  begin = start;
  if (buffers) refill = std::thread(floor_refill, data, length, buffers.get(), targets.size(), block);
  for (std::thread& worker : workers) worker.join();
  if (refill.joinable()) refill.join();
  _exit(0);
}

struct SteadyFigures {
  double cpu_ms = 0;  // per stream-second
  double p50 = 0, p99 = 0, max = 0;
  double largest = 0;
  std::size_t over = 0;
  double jitter = -1;  // p99, ms; -1 without PCRs
};

// What the steady stretch of the run gave.
SteadyFigures report_steady(Bench::UdpReceivers& receivers, std::size_t streams, int rate, double from, double length,
                            double cpu) {
  const double nominal = rate / 8.0 * WINDOW;
  const std::size_t first = static_cast<std::size_t>(std::lround(from / WINDOW));
  const std::size_t last = static_cast<std::size_t>(std::lround((from + length) / WINDOW));
  std::vector<double> errors, jitter;
  double largest = 0;
  std::size_t over = 0;
  std::size_t largest_stream = 0, largest_window = 0;
  for (std::size_t i = 0; i < streams; ++i) {
    const std::uint64_t* bytes = receivers.stream_bytes(i);
    for (std::size_t w = first; w + PER_100MS <= last; w += PER_100MS) {
      std::uint64_t sum = 0;
      for (std::size_t k = w; k < w + PER_100MS; ++k) sum += bytes[k];
      const double expected = nominal * PER_100MS;
      errors.push_back(std::fabs(static_cast<double>(sum) - expected) / expected);
    }
    for (std::size_t w = first; w < last; ++w) {
      const double ratio = static_cast<double>(bytes[w]) / nominal;
      if (ratio > largest) {
        largest = ratio;
        largest_stream = i;
        largest_window = w;
      }
      if (ratio > 3) ++over;
    }
    std::vector<double> offsets;
    const Bench::UdpReceivers::Pcr* pcrs = receivers.pcrs(i);
    for (std::size_t k = 0; k < receivers.pcr_count(i); ++k)
      if (pcrs[k].at >= from && pcrs[k].at < from + length)
        offsets.push_back(pcrs[k].at - static_cast<double>(pcrs[k].ticks) / PCR_HZ);
    const double middle = percentile(offsets, 0.5);
    for (const double offset : offsets) jitter.push_back(std::fabs(offset - middle));
    if (std::getenv("START_BENCH_PCR_DUMP")) {
      std::size_t late = 0;
      for (const double offset : offsets) late += std::fabs(offset - middle) > 0.005;
      if (late > 0) {
        std::fprintf(stderr, "pcr stream %zu: %zu of %zu off by over 5 ms:", i, late, offsets.size());
        std::size_t k = 0;
        for (std::size_t j = 0; j < receivers.pcr_count(i); ++j)
          if (pcrs[j].at >= from && pcrs[j].at < from + length) {
            const double d = offsets[k++] - middle;
            if (std::fabs(d) > 0.005) std::fprintf(stderr, " %.2f:%+.1f", pcrs[j].at, d * 1000);
          }
        std::fprintf(stderr, "\n");
      }
    }
  }
  if (std::getenv("START_BENCH_LARGEST_DUMP") && largest > 0) {
    const std::uint64_t* bytes = receivers.stream_bytes(largest_stream);
    std::fprintf(stderr,
                 "largest 10 ms window: stream %zu at %.2f s; its windows around it, in datagrams:", largest_stream,
                 static_cast<double>(largest_window) * WINDOW);
    for (std::size_t w = std::max(largest_window, first + 10) - 10; w <= largest_window + 10 && w < last; ++w)
      std::fprintf(stderr, " %s%.1f", w == largest_window ? "*" : "", static_cast<double>(bytes[w]) / DATAGRAM);
    std::fprintf(stderr, "\n");
  }
  SteadyFigures f;
  f.cpu_ms = cpu * 1000 / (static_cast<double>(streams) * length);
  f.p50 = 100 * percentile(errors, 0.5);
  f.p99 = 100 * percentile(errors, 0.99);
  f.max = 100 * percentile(errors, 1.0);
  f.largest = largest;
  f.over = over;
  if (!jitter.empty()) f.jitter = 1000 * percentile(jitter, 0.99);
  std::printf("steady %.1f-%.1f s: CPU per stream-second %.3f ms (%.2f s of CPU)\n", from, from + length, f.cpu_ms,
              cpu);
  std::printf("  100 ms window error as received p50 %.2f%%, p99 %.2f%%, max %.2f%% (%zu windows)\n",
              100 * percentile(errors, 0.5), 100 * percentile(errors, 0.99), 100 * percentile(errors, 1.0),
              errors.size());
  std::printf("  largest 10 ms window             %.2f x the nominal bytes; windows over 3x: %zu\n", largest, over);
  if (jitter.empty())
    std::printf("  PCR jitter                       no PCR received\n");
  else
    std::printf("  PCR jitter                       p99 %.2f ms, max %.2f ms (%zu PCRs)\n",
                1000 * percentile(jitter, 0.99), 1000 * percentile(jitter, 1.0), jitter.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s SORVEND|floor|floor-buffered|gstreamer ASSET.ts [streams] [rate] [seconds] [receivers] "
                 "[threads] [pin]\n",
                 argv[0]);
    return 2;
  }
  const std::string sender = argv[1];
  const bool buffered_floor = sender == "floor-buffered";
  const bool use_floor = sender == "floor" || buffered_floor;
  const bool use_gstreamer = sender == "gstreamer";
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
  double steady_from = 0, steady_length = 0;
  if (const char* steady = std::getenv("START_BENCH_STEADY"))
    if (std::sscanf(steady, "%lf,%lf", &steady_from, &steady_length) != 2 || steady_from < 0 || steady_length < 0.2) {
      std::fprintf(stderr, "START_BENCH_STEADY is FROM,LENGTH in seconds\n");
      return 2;
    }
  if (streams <= 0 || rate <= 0 || seconds < 1 || seconds > 120 || steady_from + steady_length > 120 ||
      processes <= 0 || threads <= 0) {
    std::fprintf(stderr, "streams, rate, seconds (1-120), receivers and threads must be positive\n");
    return 2;
  }
  const double watched = std::max(seconds, steady_from + steady_length);
  const std::size_t windows = static_cast<std::size_t>(watched / WINDOW);
  const std::size_t start_windows = static_cast<std::size_t>(seconds / WINDOW);

  const char* buffer_bytes = std::getenv("START_BENCH_BUFFER");
  const std::size_t buffer = buffer_bytes ? std::strtoul(buffer_bytes, nullptr, 10) : 1048576;
  if (buffer < DATAGRAM) {
    std::fprintf(stderr, "START_BENCH_BUFFER is a size in bytes of a datagram (%zu) or more\n", DATAGRAM);
    return 2;
  }
  const char* sleep_time = std::getenv("START_BENCH_SLEEP");
  const std::string sleep_setting =
      sleep_time && *sleep_time ? "<sleep time=\"" + std::string(sleep_time) + "\"/>" : "";
  double stall_every = 0, stall_for = 0;
  if (const char* stall = std::getenv("START_BENCH_STALL"); stall && *stall)
    if (std::sscanf(stall, "%lf,%lf", &stall_every, &stall_for) != 2 || stall_for <= 0 ||
        stall_every <= 2 * stall_for) {
      std::fprintf(stderr, "START_BENCH_STALL is EVERY,FOR in milliseconds, EVERY over twice FOR\n");
      return 2;
    }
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
  Bench::write_file(work + "/directory.xml", "<directory><assets><asset id=\"sample\" file=\"" + asset + "\" rate=\"" +
                                                 std::to_string(rate) + "\"/></assets></directory>\n");
  Bench::write_file(work + "/sorvend.xml",
                    "<sorvend>\n"
                    "  <background daemon=\"no\"/>\n"
                    "  <log level=\"" +
                        std::string(std::getenv("START_BENCH_KEEP") ? "3" : "2") +
                        "\"/>\n"
                        "  <groups><group><threads max=\"" +
                        std::to_string(threads) + "\"/><buffer size=\"" + std::to_string(buffer) + "\" pool=\"" +
                        std::to_string(2 * streams) + "\"/>" + sleep_setting +
                        "</group></groups>\n"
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
                        work + "/streams\" pattern=\"*.xml\"/>" + start_threads +
                        "</permanent></controllers>\n</sorvend>\n");

  // Pinned, the sender keeps a CPU for each stream thread and two more (main
  // thread, starting threads), and the receivers get the rest: receivers
  // woken by its sends then do not take the stream threads' CPUs.
  const cpu_set_t sender_cpus = Bench::cpu_range(0, threads + 2);
  const cpu_set_t receiver_cpus = Bench::cpu_range(threads + 2, CPU_SETSIZE);
  const std::size_t max_pcrs = steady_length > 0 ? static_cast<std::size_t>(watched + 1) * PCRS_PER_SECOND : 0;
  Bench::UdpReceivers receivers(streams, processes, WINDOW, windows, pin ? &receiver_cpus : nullptr, max_pcrs);
  if (!receivers.ok()) return 1;

  // The sender's processes: sorvend, the floor sender, or one per stream.
  std::vector<pid_t> senders;
  const auto finish = [&] {
    for (const pid_t pid : senders) kill(pid, SIGTERM);
    for (const pid_t pid : senders) waitpid(pid, nullptr, 0);
    if (std::getenv("START_BENCH_KEEP"))
      std::fprintf(stderr, "sorvend's files are kept in %s\n", work.c_str());
    else
      std::system(("rm -rf '" + work + "'").c_str());
  };
  const auto spawn = [&](const std::vector<std::string>& command, const std::string& output) {
    const pid_t child = fork();
    if (child == 0) {
      if (!freopen(output.c_str(), "w", stdout)) _exit(127);
      dup2(STDOUT_FILENO, STDERR_FILENO);
      if (pin) sched_setaffinity(0, sizeof sender_cpus, &sender_cpus);
      std::vector<char*> args;
      for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (child > 0) senders.push_back(child);
    return child > 0;
  };

  // The floor sender is made ready before the clock starts; `floor_go`
  // then gives it the start.
  int floor_go = -1;
  const auto launch_floor = [&] {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
      if (pin) sched_setaffinity(0, sizeof sender_cpus, &sender_cpus);
      run_floor(asset, receivers.get_endpoints(), rate, threads, buffered_floor ? buffer : 0, ready[1], go[0]);
    }
    close(ready[1]);
    close(go[0]);
    floor_go = go[1];
    char byte = 0;
    const bool up = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (child > 0) senders.push_back(child);
    return up;
  };
  const auto launch_gstreamer = [&] {
    for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i)
      spawn(
          {"gst-launch-1.0", "-q", "filesrc", "location=" + asset, "!", "tsparse", "set-timestamps=true", "alignment=7",
           "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(receivers.get_endpoints()[i].port), "sync=true"},
          "/dev/null");
  };

  if (!use_floor && !use_gstreamer) {
    if (!spawn({sender, work + "/sorvend.xml"}, log_path)) return 1;
    if (!Bench::wait_configured(log_path)) {
      std::fprintf(stderr, "sorvend did not come up; its log is in %s\n", log_path.c_str());
      setenv("START_BENCH_KEEP", "1", 1);
      finish();
      return 1;
    }
    Bench::write_file(work + "/streams/bench.xml",
                      Bench::permanent_streams(
                          receivers.get_endpoints(), [](std::size_t) { return "sample"; }, "udp"));
  }

  if (use_floor && !launch_floor()) {
    std::fprintf(stderr, "the floor sender did not come up\n");
    finish();
    return 1;
  }
  const double start = Bench::monotonic_seconds();
  receivers.start(start);
  if (use_floor) {
    const bool told = write(floor_go, &start, sizeof start) == static_cast<ssize_t>(sizeof start);
    close(floor_go);
    if (!told) {
      finish();
      return 1;
    }
  } else if (use_gstreamer)
    launch_gstreamer();
  else
    kill(senders.front(), SIGHUP);
  const auto sleep_until = [&](double at) {
    const double rest = start + at - Bench::monotonic_seconds();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
  };
  // The stalls, until the watch ends; the senders are left running.
  std::atomic<bool> watching{true};
  std::thread staller;
  if (stall_for > 0)
    staller = std::thread([&] {
      std::mt19937 random(std::random_device{}());
      std::uniform_real_distribution<double> apart(0.5 * stall_every / 1000, 1.5 * stall_every / 1000);
      for (double at = 1.0; watching.load(); at += apart(random)) {
        sleep_until(at);
        if (!watching.load()) break;
        for (const pid_t pid : senders) kill(pid, SIGSTOP);
        sleep_until(at + stall_for / 1000);
        for (const pid_t pid : senders) kill(pid, SIGCONT);
      }
    });
  const auto sender_cpu = [&] {
    double sum = 0;
    for (const pid_t pid : senders) sum += std::max(0.0, cpu_seconds(pid));
    return sum;
  };
  double cpu = 0;
  if (steady_length > 0) {
    sleep_until(steady_from);
    cpu = sender_cpu();
    sleep_until(steady_from + steady_length);
    cpu = sender_cpu() - cpu;
  }
  sleep_until(watched + 0.2);
  watching = false;
  if (staller.joinable()) staller.join();
  receivers.pause();

  const double nominal = rate / 8.0 * WINDOW;
  std::vector<double> first, at_rate;
  double largest = 0;
  std::size_t silent = 0, never = 0, over = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i) {
    const std::uint64_t* bytes = receivers.stream_bytes(i);
    std::size_t w = 0;
    while (w < start_windows && bytes[w] == 0) ++w;
    if (w == start_windows) {
      ++silent;
      continue;
    }
    first.push_back(static_cast<double>(w) * WINDOW);
    for (std::size_t k = 0; k < start_windows; ++k) {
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
  const std::string how = buffered_floor  ? "sent by the buffered floor sender"
                          : use_floor     ? "sent by the floor sender"
                          : use_gstreamer ? "sent by GStreamer, a process each"
                                          : "of sorvend, permanent, started by one SIGHUP";
  std::printf("%d streams of %d bit/s %s, %d sending thread(s), %.1f s watched%s\n", streams, rate, how.c_str(),
              threads, seconds, pin ? ", sender and receivers on CPUs of their own" : "");
  std::printf("first datagram after the start     p50 %.2f s, p99 %.2f s, last %.2f s; never: %zu\n",
              percentile(first, 0.5), percentile(first, 0.99), percentile(first, 1.0), silent);
  if (at_rate.empty())
    std::printf("at rate for good after the start   none; not by the end: %zu\n", never + silent);
  else
    std::printf("at rate for good after the start   p50 %.2f s, p99 %.2f s, last %.2f s; not by the end: %zu\n",
                percentile(at_rate, 0.5), percentile(at_rate, 0.99), percentile(at_rate, 1.0), never + silent);
  std::printf("largest 10 ms window               %.2f x the nominal bytes; windows over 3x: %zu\n", largest, over);
  if (steady_length > 0) {
    const SteadyFigures f =
        report_steady(receivers, static_cast<std::size_t>(streams), rate, steady_from, steady_length, cpu);
    // One line for scripts that set runs side by side.
    std::printf(
        "summary: cpu_ms=%.3f p50=%.2f p99=%.2f max=%.2f largest10=%.2f over3=%zu jitter99=%.2f first_last=%.2f "
        "at_rate_last=%.2f not_at_rate=%zu start_largest10=%.2f start_over3=%zu\n",
        f.cpu_ms, f.p50, f.p99, f.max, f.largest, f.over, f.jitter, percentile(first, 1.0),
        at_rate.empty() ? -1.0 : percentile(at_rate, 1.0), never + silent, largest, over);
  }
  const int status = silent == 0 && never == 0 ? 0 : 1;
  finish();
  return status;
}
