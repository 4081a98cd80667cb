// Runs N streams of one bit rate through the stream engine (main-loop
// service pass, stream threads, pacing) to each output in turn, in one run,
// and prints for each the CPU time per stream-second, datagrams per
// CPU-second and the pacing error per 100 ms window.
//
//   stream_bench [streams=1000] [rate=4000000] [seconds=5] [threads=1] [rt|sleep]
//                [outputs=discard] [receivers=4] [pin]
//
// With "rt" the group's stream threads wait for the real-time scheduler's
// ticks (1024 Hz) instead of sleeping 10 ms between cycles. outputs is a
// comma-separated list of "discard" (an output that only counts) and
// "udp-off", "udp-segment", "udp-multiple" (the real UDP output with that
// batch mode; "-noring" after it, as ring="no", keeps the stream threads'
// io_uring out of its sends), sending to receivers on 127.0.0.1 that count
// by the kernel's receive time stamps, in `receivers` child processes so
// that the CPU figure is the sender's alone; "pin" keeps them off the
// sender's CPUs).
// Each output prints the windows twice: as sent (counted per stream thread
// cycle) and as received, with the datagrams the receivers dropped, so that
// a miss shows on the side where it happens.
//
// The input hands out views of its own buffer area without reading a disk,
// so the figures are the engine's own cost.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "core/stream_manager.h"
#include "core/stream_request.h"
#include "core/stream_services.h"
#include "foundation/init/sequence.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"
#include "net/net/udp_socket.h"

#include "udp_receivers.h"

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
constexpr uint64_t DATAGRAM = 1316;

// Start of the measured run on the wall clock (the clock the receivers'
// kernel stamps are on); sends before it are warm-up.
std::atomic<double> measure_start{1e300};

// Counts what the stream sends, by cycle: send_data adds up, end_cycle (and
// a flush) files the sum under the window it went out in, so the hot loop
// reads no clock. With an inner output (the real UDP
// output) it passes everything on; without one it discards.
class CountingOutput : public Output {
public:
  CountingOutput(Torvex::XML::Element& element, std::unique_ptr<Output> real, size_t windows)
      : Output(element), inner(std::move(real)), sent(windows, 0) {}
  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) override {
    cycle += data.get_length();
    return !inner || inner->send_data(data, destinations, flags);
  }
  bool holds_data() const override { return inner && inner->holds_data(); }
  bool flush() override {
    const bool ok = !inner || inner->flush();
    file_cycle();
    return ok;
  }
  bool end_cycle(Torvex::Net::SendRing* ring) override {
    const bool ok = !inner || inner->end_cycle(ring);
    file_cycle();
    return ok;
  }
  void file_cycle() {
    if (cycle == 0) return;
    const double t = Bench::monotonic_seconds() - measure_start.load(std::memory_order_relaxed);
    if (t >= 0 && t < static_cast<double>(sent.size()) * WINDOW) sent[static_cast<size_t>(t / WINDOW)] += cycle;
    cycle = 0;
  }
  std::unique_ptr<Output> inner;
  std::vector<uint64_t> sent;  // the stream thread's until the run ends
  uint64_t cycle = 0;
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

struct Figures {
  double cpu = 0;
  uint64_t datagrams = 0;
  uint64_t drops = 0;
  size_t dropping = 0;                          // streams whose receiver dropped
  std::vector<std::vector<uint64_t>> sent;      // per stream, by window
  std::vector<std::vector<uint64_t>> received;  // per stream, by window; empty for discard
};

// One measured run of every stream through outputs of one kind.
bool run(const std::string& kind, int streams, int rate, double seconds, Group& group, BenchServices& services,
         Bench::UdpReceivers* receivers, Figures& figures) {
  Playlist playlist;
  playlist.id = "synthetic";
  PlaylistItem item;
  item.id = "synthetic";
  item.type = "synthetic";
  item.rate = rate;
  playlist.items.push_back(item);
  const size_t windows = static_cast<size_t>(seconds / WINDOW) + 2;

  std::vector<std::unique_ptr<Stream>> all;
  std::vector<CountingOutput*> counters;
  std::vector<uint64_t> drops_before;
  for (int i = 0; i < streams; ++i) {
    std::unique_ptr<Output> real;
    StreamRequest request;
    request.asset_id = "synthetic";
    if (kind != "discard") {
      Torvex::XML::Configuration element;
      const std::string suffix = "-noring";
      const bool ring = !kind.ends_with(suffix);
      const std::string mode = kind.substr(4, kind.size() - 4 - (ring ? 0 : suffix.size()));
      element.read_text("<udp><batch mode=\"" + mode + "\" ring=\"" + (ring ? "yes" : "no") + "\"/></udp>");
      real = StreamManager::output_registry.create("udp", element.get_root());
      if (!real || !real->is_valid()) return false;
      request.destinations = {{receivers->get_endpoints()[static_cast<size_t>(i)], -1}};
      drops_before.push_back(receivers->drops(static_cast<size_t>(i)));
    }
    Torvex::XML::Element element("counting");
    auto counter = std::make_unique<CountingOutput>(element, std::move(real), windows);
    counters.push_back(counter.get());
    request.output_id = "bench";
    auto stream = std::make_unique<Stream>(services, i + 1, static_cast<uint64_t>(i + 1), request, playlist, &group,
                                           std::move(counter));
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
  const double start = Bench::monotonic_seconds();
  if (receivers) receivers->start(start);
  const double cpu_start = cpu_seconds();
  measure_start = start;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  figures.cpu = cpu_seconds() - cpu_start;

  running = false;
  main_loop.join();
  for (auto& stream : all) stream->stop();
  measure_start = 1e300;
  // Datagrams still queued at the receivers are counted by their stamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (receivers) receivers->pause();

  figures.sent.assign(static_cast<size_t>(streams), {});
  for (size_t i = 0; i < static_cast<size_t>(streams); ++i) {
    figures.sent[i] = counters[i]->sent;
    if (kind == "discard") continue;
    const uint64_t* counts = receivers->stream_bytes(i);
    figures.received.emplace_back(counts, counts + windows);
    const uint64_t* datagrams = receivers->stream_datagrams(i);
    for (size_t w = 0; w + 1 < windows; ++w) figures.datagrams += datagrams[w];
    const uint64_t lost = receivers->drops(i) - drops_before[i];
    figures.drops += lost;
    if (lost) ++figures.dropping;
  }
  all.clear();
  return true;
}

// Over every stream's whole windows (the last may still have been open):
// error of each 100 ms window, the same beyond one datagram (one datagram
// is 2.6% of a 100 ms window at 4 Mbit/s, so the raw figure cannot be
// steadier than that), of each 1 s window, and of the whole run.
void print_windows(const char* what, const std::vector<std::vector<uint64_t>>& lists, int rate, double seconds) {
  const size_t windows = static_cast<size_t>(seconds / WINDOW) - 1;
  const size_t per_second = static_cast<size_t>(std::lround(1 / WINDOW));
  const double expected = rate / 8.0 * WINDOW;
  std::vector<double> errors;
  double worst_beyond = 0, worst_second = 0, worst_total = 0;
  size_t streams_beyond = 0;
  for (const auto& list : lists) {
    uint64_t total = 0;
    double beyond = 0;
    for (size_t w = 0; w < windows; ++w) {
      const double off = std::fabs(static_cast<double>(list[w]) - expected);
      errors.push_back(off / expected);
      beyond = std::max(beyond, std::max(0.0, off - static_cast<double>(DATAGRAM)) / expected);
      total += list[w];
    }
    for (size_t w = 0; w + per_second <= windows; w += per_second) {
      uint64_t second = 0;
      for (size_t k = w; k < w + per_second; ++k) second += list[k];
      worst_second =
          std::max(worst_second, std::fabs(static_cast<double>(second) - expected * static_cast<double>(per_second)) /
                                     (expected * static_cast<double>(per_second)));
    }
    worst_beyond = std::max(worst_beyond, beyond);
    if (beyond > 0.01) ++streams_beyond;
    const double whole = expected * static_cast<double>(windows);
    worst_total = std::max(worst_total, std::fabs(static_cast<double>(total) - whole) / whole);
  }
  std::sort(errors.begin(), errors.end());
  const auto over = errors.end() - std::upper_bound(errors.begin(), errors.end(), 0.01);
  const auto at = [&](double q) {
    return 100 * errors[static_cast<size_t>(q * static_cast<double>(errors.size() - 1))];
  };
  std::printf(
      "  %-8s 100 ms windows: median %.2f%%, p99 %.2f%%, worst %.2f%%, over 1%%: %lld of %zu; "
      "beyond one datagram: worst %.2f%%, streams over 1%% %zu; 1 s windows: worst %.3f%%; "
      "whole run: worst %.3f%%\n",
      what, at(0.5), at(0.99), at(1.0), static_cast<long long>(over), errors.size(), 100 * worst_beyond, streams_beyond,
      100 * worst_second, 100 * worst_total);
}

void report(const std::string& kind, const Figures& f, int streams, int rate, double seconds) {
  uint64_t datagrams = f.datagrams;
  if (kind == "discard")
    for (const auto& list : f.sent)
      for (size_t w = 0; w + 1 < list.size(); ++w) datagrams += list[w] / DATAGRAM;
  std::printf("%-13s CPU per stream-second %.3f ms (%.2f s); datagrams per CPU-second %.0f\n", kind.c_str(),
              f.cpu * 1000 / (streams * seconds), f.cpu, static_cast<double>(datagrams) / f.cpu);
  print_windows("sent", f.sent, rate, seconds);
  if (f.received.empty()) return;
  print_windows("received", f.received, rate, seconds);
  const size_t windows = static_cast<size_t>(seconds / WINDOW) - 1;
  size_t differ = 0;
  for (size_t i = 0; i < f.sent.size(); ++i)
    for (size_t w = 0; w < windows; ++w)
      if (f.sent[i][w] != f.received[i][w]) ++differ;
  std::printf(
      "  receivers dropped %llu datagrams on %zu streams; windows where sent and received differ: %zu of "
      "%zu\n",
      static_cast<unsigned long long>(f.drops), f.dropping, differ, windows * f.sent.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 4000000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const bool realtime = argc > 5 && std::string(argv[5]) == "rt";
  const std::string output_list = argc > 6 ? argv[6] : "discard";
  const int processes = argc > 7 ? std::atoi(argv[7]) : 4;
  const bool pin = argc > 8 && std::string(argv[8]) == "pin";
  if (streams <= 0 || rate <= 0 || seconds < 2 * WINDOW || seconds / WINDOW >= MAX_WINDOWS - 2 || threads <= 0 ||
      processes <= 0) {
    std::fprintf(stderr, "usage: %s [streams] [rate] [seconds] [threads] [rt|sleep] [outputs] [receivers] [pin]\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> kinds;
  for (size_t at = 0; at <= output_list.size();) {
    const size_t comma = std::min(output_list.find(',', at), output_list.size());
    kinds.push_back(output_list.substr(at, comma - at));
    at = comma + 1;
  }
  Torvex::Init::Sequence::run();

  // Pinned, the sender (stream threads and main loop) keeps threads + 1
  // CPUs and the receivers get the rest.
  const cpu_set_t sender_cpus = Bench::cpu_range(0, threads + 1);
  const cpu_set_t receiver_cpus = Bench::cpu_range(threads + 1, CPU_SETSIZE);
  // Receivers first, in child processes, for any UDP run, so that the CPU
  // figure is the sender's alone.
  std::unique_ptr<Bench::UdpReceivers> receivers;
  if (std::any_of(kinds.begin(), kinds.end(), [](const std::string& k) { return k != "discard"; })) {
    receivers =
        std::make_unique<Bench::UdpReceivers>(streams, processes, WINDOW, MAX_WINDOWS, pin ? &receiver_cpus : nullptr);
    if (!receivers->ok()) return 1;
  }
  if (pin) sched_setaffinity(0, sizeof sender_cpus, &sender_cpus);

  BenchServices services(rate);
  Torvex::XML::Configuration group_config;
  group_config.read_text("<group><threads max=\"" + std::to_string(threads) + "\" realtime=\"" +
                         (realtime ? "yes" : "no") + "\"/><buffer size=\"262144\" count=\"2\" pool=\"" +
                         std::to_string(2 * streams) + "\"/></group>");
  RealtimeScheduler scheduler;
  Group group(group_config.get_root(), services.configuration, realtime ? &scheduler : nullptr);

  std::printf(
      "streams %d, rate %d bit/s, %.1f s measured, %d stream thread(s) %s, packet %llu bytes, "
      "%d receiving process(es)%s\n",
      streams, rate, seconds, threads, realtime ? "on real-time ticks" : "sleeping 10 ms",
      static_cast<unsigned long long>(DATAGRAM), receivers ? processes : 0,
      pin ? ", sender and receivers on CPUs of their own" : "");
  int status = 0;
  for (const std::string& kind : kinds) {
    Figures figures;
    if (!run(kind, streams, rate, seconds, group, services, receivers.get(), figures)) {
      std::fprintf(stderr, "%s: the streams did not start\n", kind.c_str());
      status = 1;
      break;
    }
    report(kind, figures, streams, rate, seconds);
    std::fflush(stdout);
  }
  return status;
}
