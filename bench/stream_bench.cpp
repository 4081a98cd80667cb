// Runs N streams of one bit rate through the stream engine (main-loop
// service pass, stream threads, pacing) to each output in turn, in one run,
// and prints for each the CPU time per stream-second, datagrams per
// CPU-second and the pacing error per 100 ms window.
//
//   stream_bench [streams=1000] [rate=4000000] [seconds=5] [threads=1] [rt|sleep]
//                [outputs=discard]
//
// With "rt" the group's stream threads wait for the real-time scheduler's
// ticks (1024 Hz) instead of sleeping 10 ms between cycles. outputs is a
// comma-separated list of "discard" (an output that only counts) and
// "udp-off", "udp-segment", "udp-multiple" (the real UDP output with that
// batch mode, sending to receivers on 127.0.0.1 that count by the kernel's
// receive time stamps, in a child process so that the CPU figure is the
// sender's alone).
//
// The input hands out views of its own buffer area without reading a disk,
// so the figures are the engine's own cost.

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include "core/asset_info.h"
#include "core/group.h"
#include "core/input.h"
#include "core/output.h"
#include "core/playlist.h"
#include "core/read_buffer.h"
#include "core/realtime_scheduler.h"
#include "core/stream.h"
#include "core/stream_request.h"
#include "core/stream_manager.h"
#include "core/stream_services.h"
#include "foundation/init/sequence.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"
#include "net/net/udp_socket.h"

namespace {

using namespace Halvern::Streamer;

constexpr uint64_t CHUNK = 65536;

// An endless source at a fixed rate: every read adds a chunk.
class SyntheticInput : public Input {
public:
  SyntheticInput(Torvex::XML::Element& element, int bit_rate) : Input(element), rate(bit_rate) {}
  bool open(const PlaylistItem&) override { return true; }
  std::uint64_t read(ReadBuffer& buffer, Torvex::Time::Stamp, Torvex::Time::Stamp, std::uint64_t position,
                     RingQueue<RateEntry>& rates, RingQueue<AccessPoint>&) override {
    const uint64_t n = std::min(CHUNK, buffer.capacity - buffer.fill);
    if (n == 0) {
      buffer.full = true;
      return 0;
    }
    Torvex::Misc::SegmentBuffer::Segment view;
    view.data = buffer.data + buffer.fill;
    view.length = n;
    buffer.segments.add(view);
    buffer.length += n;
    buffer.fill += n;
    if (buffer.fill == buffer.capacity) buffer.full = true;
    if (first) rates.push(RateEntry{position, static_cast<uint32_t>(rate), -1.0});
    first = false;
    return n;
  }

private:
  int rate;
  bool first = true;
};

constexpr double WINDOW = 0.1;
constexpr size_t MAX_WINDOWS = 1200;

// Start of the measured run on the monotonic clock; sends before it are
// warm-up.
std::atomic<double> measure_start{1e300};

// Counts what it is given into 100 ms windows by the time it was sent.
class DiscardOutput : public Output {
public:
  DiscardOutput(Torvex::XML::Element& element, size_t windows) : Output(element), sent(windows, 0) {}
  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags) override {
    const double t = Torvex::Time::Duration::clock() - measure_start.load(std::memory_order_relaxed);
    if (t >= 0 && t < static_cast<double>(sent.size()) * WINDOW) sent[static_cast<size_t>(t / WINDOW)] += data.get_length();
    return true;
  }
  std::vector<uint64_t> sent;  // the stream thread's until the run ends
};

class BenchServices : public StreamServices {
public:
  explicit BenchServices(int bit_rate) : rate(bit_rate) { configuration.read_text("<sorvend/>"); }
  std::unique_ptr<Input> open_input(const PlaylistItem&) override {
    Torvex::XML::Element element("synthetic");
    return std::make_unique<SyntheticInput>(element, rate);
  }
  bool lookup(const std::string&, AssetInfo&) override { return false; }
  void notify(const StreamNotification&) override {}
  const Torvex::XML::Configuration& config() override { return configuration; }
  std::string controller_id(const StreamController*) override { return "bench"; }

  Torvex::XML::Configuration configuration;
  int rate;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the receiving child and the sender share: the measured run's start on
// the wall clock (the kernel stamps received datagrams on it) and the bytes
// and datagrams each stream's receiver got per window.
struct Shared {
  std::atomic<double> start;
  std::atomic<bool> stop;
  std::atomic<int> ready;
  // Right behind: bytes for streams x MAX_WINDOWS, then datagrams alike.
  uint64_t* counts() { return reinterpret_cast<uint64_t*>(this + 1); }
};

// Receives on every socket until told to stop, counting by kernel time stamp.
[[noreturn]] void receive(std::vector<std::unique_ptr<Torvex::Net::UDPSocket>>& sockets, Shared* shared) {
  const size_t n = sockets.size();
  uint64_t* datagrams = shared->counts() + n * MAX_WINDOWS;
  const int poller = epoll_create1(0);
  for (size_t i = 0; i < n; ++i) {
    const int on = 1;
    setsockopt(sockets[i]->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(poller, EPOLL_CTL_ADD, sockets[i]->fd, &e);
  }
  constexpr unsigned BATCH = 64;
  static char data[BATCH][2048];
  static char control[BATCH][64];
  mmsghdr messages[BATCH];
  iovec vectors[BATCH];
  shared->ready = 1;
  epoll_event events[256];
  while (!shared->stop.load()) {
    const int ready = epoll_wait(poller, events, 256, 50);
    const double start = shared->start.load();
    for (int k = 0; k < ready; ++k) {
      const size_t i = events[k].data.u64;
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
        for (int m = 0; m < got; ++m) {
          double stamp = wall_seconds();
          for (cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr); c; c = CMSG_NXTHDR(&messages[m].msg_hdr, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec t{};
              std::memcpy(&t, CMSG_DATA(c), sizeof t);
              stamp = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
            }
          const double at = stamp - start;
          if (at < 0 || at >= MAX_WINDOWS * WINDOW) continue;
          const size_t w = static_cast<size_t>(at / WINDOW);
          shared->counts()[i * MAX_WINDOWS + w] += messages[m].msg_len;
          datagrams[i * MAX_WINDOWS + w] += 1;
        }
        if (got < static_cast<int>(BATCH)) break;
      }
    }
  }
  _exit(0);
}

struct Figures {
  double cpu = 0;
  uint64_t datagrams = 0;
  std::vector<std::vector<uint64_t>> windows;  // per stream
};

// One measured run of every stream through outputs of one kind.
bool run(const std::string& kind, int streams, int rate, double seconds, Group& group, BenchServices& services,
         std::vector<Torvex::Net::EndPoint>& receivers, Shared* shared, Figures& figures) {
  Playlist playlist;
  playlist.id = "synthetic";
  PlaylistItem item;
  item.id = "synthetic";
  item.type = "synthetic";
  item.rate = rate;
  playlist.items.push_back(item);
  const size_t windows = static_cast<size_t>(seconds / WINDOW) + 2;

  std::vector<std::unique_ptr<Stream>> all;
  std::vector<DiscardOutput*> discards;
  for (int i = 0; i < streams; ++i) {
    std::unique_ptr<Output> made;
    StreamRequest request;
    request.asset_id = "synthetic";
    if (kind == "discard") {
      Torvex::XML::Element element("discard");
      auto discard = std::make_unique<DiscardOutput>(element, windows);
      discards.push_back(discard.get());
      made = std::move(discard);
    } else {
      Torvex::XML::Configuration element;
      element.read_text("<udp><batch mode=\"" + kind.substr(4) + "\"/></udp>");
      made = StreamManager::output_registry.create("udp", element.get_root());
      if (!made || !made->is_valid()) return false;
      request.destinations = {{receivers[static_cast<size_t>(i)], -1}};
    }
    request.output_id = "bench";
    auto stream = std::make_unique<Stream>(services, i + 1, static_cast<uint64_t>(i + 1), request, playlist, &group,
                                           std::move(made));
    if (!stream->start()) return false;
    double speed = 1, start = -1, end = -1;
    stream->play(speed, start, end);
    all.push_back(std::move(stream));
  }

  // The main loop: one service pass every 10 ms, as the server runs it.
  std::atomic<bool> running{true};
  std::thread main_loop([&] {
    Torvex::Log::StreamSet log;
    while (running.load()) {
      const Torvex::Time::Stamp now = Torvex::Time::Stamp::now();
      for (auto& stream : all) stream->service(now, log);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // Warm-up: buffers fill and every stream takes its rate.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (shared) {
    std::memset(shared->counts(), 0, 2 * receivers.size() * MAX_WINDOWS * sizeof(uint64_t));
    shared->start = wall_seconds();
  }
  const double cpu_start = cpu_seconds();
  measure_start = Torvex::Time::Duration::clock();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  figures.cpu = cpu_seconds() - cpu_start;

  running = false;
  main_loop.join();
  for (auto& stream : all) stream->stop();
  measure_start = 1e300;
  if (shared) shared->start = 1e300;

  figures.windows.assign(static_cast<size_t>(streams), {});
  for (size_t i = 0; i < static_cast<size_t>(streams); ++i) {
    std::vector<uint64_t>& list = figures.windows[i];
    if (kind == "discard") {
      list = discards[i]->sent;
      figures.datagrams += 0;
    } else {
      const uint64_t* counts = shared->counts() + i * MAX_WINDOWS;
      list.assign(counts, counts + windows);
      const uint64_t* datagrams = shared->counts() + (receivers.size() + i) * MAX_WINDOWS;
      for (size_t w = 0; w + 1 < windows; ++w) figures.datagrams += datagrams[w];
    }
  }
  all.clear();
  return true;
}

void report(const std::string& kind, const Figures& f, int streams, int rate, double seconds) {
  // Whole windows only: the last one may still have been open.
  const size_t windows = static_cast<size_t>(seconds / WINDOW) - 1;
  const double expected = rate / 8.0 * WINDOW;
  std::vector<double> errors;
  double worst_total = 0;
  uint64_t datagrams = f.datagrams;
  for (const auto& list : f.windows) {
    uint64_t total = 0;
    for (size_t w = 0; w < windows; ++w) {
      errors.push_back(std::fabs(static_cast<double>(list[w]) - expected) / expected);
      total += list[w];
    }
    const double whole = expected * static_cast<double>(windows);
    worst_total = std::max(worst_total, std::fabs(static_cast<double>(total) - whole) / whole);
    if (kind == "discard") datagrams += total / 1316;
  }
  std::sort(errors.begin(), errors.end());
  const auto over = errors.end() - std::upper_bound(errors.begin(), errors.end(), 0.01);
  const auto at = [&](double q) { return 100 * errors[static_cast<size_t>(q * static_cast<double>(errors.size() - 1))]; };
  std::printf("%-13s CPU per stream-second %.3f ms (%.2f s); datagrams per CPU-second %.0f; "
              "100 ms windows: median %.2f%%, p99 %.2f%%, worst %.2f%%, over 1%%: %lld of %zu; "
              "whole run: worst stream %.3f%%\n",
              kind.c_str(), f.cpu * 1000 / (streams * seconds), f.cpu, static_cast<double>(datagrams) / f.cpu, at(0.5),
              at(0.99), at(1.0), static_cast<long long>(over), errors.size(), 100 * worst_total);
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 4000000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const bool realtime = argc > 5 && std::string(argv[5]) == "rt";
  const std::string output_list = argc > 6 ? argv[6] : "discard";
  if (streams <= 0 || rate <= 0 || seconds <= 0 || seconds / WINDOW >= MAX_WINDOWS - 2 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [streams] [rate] [seconds] [threads] [rt|sleep] [outputs]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> kinds;
  for (size_t at = 0; at <= output_list.size();) {
    const size_t comma = std::min(output_list.find(',', at), output_list.size());
    kinds.push_back(output_list.substr(at, comma - at));
    at = comma + 1;
  }
  Torvex::Init::Sequence::run();

  // Receivers first, in a child process, for any UDP run.
  std::vector<Torvex::Net::EndPoint> receivers;
  Shared* shared = nullptr;
  pid_t child = -1;
  if (std::any_of(kinds.begin(), kinds.end(), [](const std::string& k) { return k != "discard"; })) {
    std::vector<std::unique_ptr<Torvex::Net::UDPSocket>> sockets;
    for (int i = 0; i < streams; ++i) {
      sockets.push_back(std::make_unique<Torvex::Net::UDPSocket>(
          Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0)));
      const int room = 1 << 20;
      setsockopt(sockets.back()->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      receivers.push_back(sockets.back()->local_endpoint());
    }
    const size_t bytes = sizeof(Shared) + 2 * static_cast<size_t>(streams) * MAX_WINDOWS * sizeof(uint64_t);
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 1;
    shared = new (area) Shared{};
    shared->start = 1e300;
    child = fork();
    if (child == 0) receive(sockets, shared);
    sockets.clear();
    while (!shared->ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  BenchServices services(rate);
  Torvex::XML::Configuration group_config;
  group_config.read_text("<group><threads max=\"" + std::to_string(threads) + "\" realtime=\"" +
                         (realtime ? "yes" : "no") + "\"/><buffer size=\"262144\" count=\"2\" pool=\"" +
                         std::to_string(2 * streams) + "\"/></group>");
  RealtimeScheduler scheduler;
  Group group(group_config.get_root(), services.configuration, realtime ? &scheduler : nullptr);

  std::printf("streams %d, rate %d bit/s, %.1f s measured, %d stream thread(s) %s, packet 1316 bytes\n", streams,
              rate, seconds, threads, realtime ? "on real-time ticks" : "sleeping 10 ms");
  int status = 0;
  for (const std::string& kind : kinds) {
    Figures figures;
    if (!run(kind, streams, rate, seconds, group, services, receivers, shared, figures)) {
      std::fprintf(stderr, "%s: the streams did not start\n", kind.c_str());
      status = 1;
      break;
    }
    report(kind, figures, streams, rate, seconds);
    std::fflush(stdout);
  }
  if (child > 0) {
    shared->stop = true;
    waitpid(child, nullptr, 0);
  }
  return status;
}
