// Runs N streams of one bit rate through the stream engine (main-loop
// service pass, stream threads, pacing) to an output that discards, and
// prints the CPU time per stream-second and the pacing error per 100 ms
// window.
//
//   stream_bench [streams=1000] [rate=4000000] [seconds=5] [threads=1] [rt]
//
// With "rt" the group's stream threads wait for the real-time scheduler's
// ticks (1024 Hz) instead of sleeping 10 ms between cycles.
//
// The input hands out views of its own buffer area without reading a disk,
// so the figures are the engine's own cost.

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
#include "core/stream_request.h"
#include "core/stream_services.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

namespace {

using namespace Halvern::Streamer;

constexpr uint64_t CHUNK = 65536;

// An endless source at a fixed rate: every read adds a chunk.
class SyntheticInput : public Input {
public:
  SyntheticInput(Torvex::XML::Element& element, int rate_) : Input(element), rate(rate_) {}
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
  BenchServices(int rate_) : rate(rate_) { configuration.read_text("<sorvend/>"); }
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

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 4000000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const bool realtime = argc > 5 && std::string(argv[5]) == "rt";
  if (streams <= 0 || rate <= 0 || seconds <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [streams] [rate] [seconds] [threads]\n", argv[0]);
    return 2;
  }

  BenchServices services(rate);
  Torvex::XML::Configuration group_config;
  group_config.read_text("<group><threads max=\"" + std::to_string(threads) + "\" realtime=\"" +
                         (realtime ? "yes" : "no") + "\"/><buffer size=\"262144\" count=\"2\"/></group>");
  RealtimeScheduler scheduler;
  if (realtime) scheduler.start(RealtimeScheduler::DEFAULT_FREQUENCY);
  Group group(group_config.get_root(), services.configuration, realtime ? &scheduler : nullptr);

  Playlist playlist;
  playlist.id = "synthetic";
  PlaylistItem item;
  item.id = "synthetic";
  item.type = "synthetic";
  item.rate = rate;
  playlist.items.push_back(item);

  std::vector<std::unique_ptr<Stream>> all;
  std::vector<DiscardOutput*> outputs;
  for (int i = 0; i < streams; ++i) {
    Torvex::XML::Element element("discard");
    auto made = std::make_unique<DiscardOutput>(element, static_cast<size_t>(seconds / WINDOW) + 2);
    DiscardOutput* output = made.get();
    StreamRequest request;
    request.asset_id = "synthetic";
    request.output_id = "discard";
    auto stream = std::make_unique<Stream>(services, i + 1, i + 1, request, playlist, &group, std::move(made));
    if (!stream->start()) {
      std::fprintf(stderr, "stream %d did not start\n", i + 1);
      return 1;
    }
    double speed = 1, start = -1, end = -1;
    stream->play(speed, start, end);
    outputs.push_back(output);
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
  const double cpu_start = cpu_seconds();
  measure_start = Torvex::Time::Duration::clock();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpu_seconds() - cpu_start;

  running = false;
  main_loop.join();
  // Off their threads before the counts are read.
  for (auto& stream : all) stream->stop();

  // Whole windows only: the last one may still have been open.
  const size_t windows = static_cast<size_t>(seconds / WINDOW) - 1;
  const double expected = rate / 8.0 * WINDOW;
  std::vector<double> errors;
  errors.reserve(windows * streams);
  double worst_total = 0;
  for (const DiscardOutput* output : outputs) {
    uint64_t total = 0;
    for (size_t w = 0; w < windows; ++w) {
      errors.push_back(std::fabs(static_cast<double>(output->sent[w]) - expected) / expected);
      total += output->sent[w];
    }
    const double expected_total = expected * static_cast<double>(windows);
    worst_total = std::max(worst_total, std::fabs(static_cast<double>(total) - expected_total) / expected_total);
  }
  std::sort(errors.begin(), errors.end());
  const auto over = errors.end() - std::upper_bound(errors.begin(), errors.end(), 0.01);
  const auto at = [&](double q) { return 100 * errors[static_cast<size_t>(q * static_cast<double>(errors.size() - 1))]; };

  std::printf("streams %d, rate %d bit/s, %.1f s measured, %d stream thread(s) %s, packet 1316 bytes\n", streams,
              rate, seconds, threads, realtime ? "on real-time ticks" : "sleeping 10 ms");
  std::printf("CPU per stream-second: %.3f ms (process CPU %.2f s)\n", cpu * 1000 / (streams * seconds), cpu);
  std::printf("pacing error per 100 ms window (bytes sent in it against rate x 100 ms): median %.2f%%, p99 %.2f%%, "
              "worst %.2f%%; windows over 1%%: %lld of %zu\n",
              at(0.5), at(0.99), at(1.0), static_cast<long long>(over), errors.size());
  std::printf("pacing error over the whole run: worst stream %.4f%%\n", 100 * worst_total);
  all.clear();
  return 0;
}
