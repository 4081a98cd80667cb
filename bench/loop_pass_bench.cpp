// Many permanent UDP streams, each looping a short clip through the
// transport-stream filters (ts-timing-adjust, ts-cc-adjust, ts-pat-pmt-adjust),
// from one sorvend: how long the main thread's service passes take, and
// whether every stream keeps its pace. At every loop a stream with filters
// reads ahead what the clip's next pass begins with, and the main thread
// serves every stream: a look-ahead that costs that thread much shows here
// as long passes, and, once they outlast what the buffers hold, as streams
// that fall behind.
//
//   loop_pass_bench SORVEND CLIP.ts:RATE[,CLIP.ts:RATE...] [streams=1000]
//                   [warm=8] [steady=20] [receivers=4] [threads=4]
//
// Each CLIP is looped by a playlist of its own (RATE bit/s, the asset's
// rate), and the streams take the clips in turn. sorvend runs at log level
// 3, for the line in which its stream manager reports, once a second, its
// passes and the longest of them, with every line written (a thousand
// streams' lines at every loop would otherwise crowd that one out of the
// log's limit on similar lines); the streams are started by one SIGHUP.
// After `warm` seconds, for `steady` seconds: the longest pass of each
// report, and each stream's pace as received (receivers on 127.0.0.1, by
// the kernel's time stamps): its PCRs against the receiver's clock, and how
// far it fell behind at worst. Prints those figures, and one "summary:"
// line for scripts; exits 1 when a stream did not keep its pace.
//
// LOOP_PASS_DIRECT=no reads the clips without direct I/O (direct/@read);
// LOOP_PASS_BUFFER gives each stream's two read buffers' size in bytes
// (1 MiB unless set); LOOP_PASS_DUMP=1 prints every stream's pace;
// LOOP_PASS_KEEP=1 keeps sorvend's files and log.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "sorvend_run.h"
#include "udp_receivers.h"

namespace {

constexpr double WINDOW = 0.01;
const char* const PASS_LINE = "Service passes since the last report: ";
// A stream keeps its pace when its PCRs run within this of the receiver's
// clock over the steady stretch and it never falls further behind than
// MAX_BEHIND seconds: a stream thread's 10 ms cycle and the read-ahead of
// one loop fit in that; a stall that starves the send path does not.
constexpr double PACE_TOLERANCE = 0.01;
constexpr double MAX_BEHIND = 0.25;

struct Clip {
  std::string path;
  int rate = 0;
};

std::size_t file_size(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// The pass reports in the log text: passes made and the longest, in ms.
struct Report {
  long passes;
  double longest;
};
std::vector<Report> pass_reports(const std::string& text) {
  std::vector<Report> out;
  for (std::size_t at = text.find(PASS_LINE); at != std::string::npos; at = text.find(PASS_LINE, at + 1)) {
    Report r{};
    if (std::sscanf(text.c_str() + at + std::strlen(PASS_LINE), "%ld, the longest %lf ms", &r.passes, &r.longest) == 2)
      out.push_back(r);
  }
  return out;
}

// A stream's pace over the steady stretch, on the data its receiver got:
// the PCRs it carried (the timing filter makes them run on across loops)
// against the receiver's clock. `behind` is the most the stream fell behind
// the best it had kept up to then; a PCR that jumps is a loop the timing
// filter did not join up, and starts the reckoning afresh.
struct Pace {
  double pace = 0;
  double behind = 0;
  std::size_t pcrs = 0;
  std::size_t jumps = 0;
  bool keeps() const { return pcrs >= 2 && std::fabs(pace - 1.0) <= PACE_TOLERANCE && behind <= MAX_BEHIND; }
};
Pace pace_of(const Bench::UdpReceivers::Pcr* pcr, std::size_t count, double from, double to) {
  constexpr double TICKS = 27e6;
  Pace out;
  double span_pcr = 0, span_at = 0;
  const Bench::UdpReceivers::Pcr* base = nullptr;  // the first PCR of the run without jumps
  const Bench::UdpReceivers::Pcr* prior = nullptr;
  double best = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (pcr[k].at < from || pcr[k].at > to) continue;
    ++out.pcrs;
    if (prior) {
      const double step = static_cast<double>(static_cast<std::int64_t>(pcr[k].ticks - prior->ticks)) / TICKS;
      if (step < 0 || step - (pcr[k].at - prior->at) > MAX_BEHIND) {
        ++out.jumps;
        base = nullptr;
      } else {
        span_pcr += step;
        span_at += pcr[k].at - prior->at;
      }
    }
    if (!base) {
      base = &pcr[k];
      best = 0;
    }
    // Receiver time ahead of PCR time since the base: the stream's lag.
    const double lag =
        (pcr[k].at - base->at) - static_cast<double>(static_cast<std::int64_t>(pcr[k].ticks - base->ticks)) / TICKS;
    best = std::min(best, lag);
    out.behind = std::max(out.behind, lag - best);
    prior = &pcr[k];
  }
  out.pace = span_at > 0 ? span_pcr / span_at : 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s SORVEND CLIP.ts:RATE[,CLIP.ts:RATE...] [streams] [warm] [steady] [receivers] [threads]\n",
                 argv[0]);
    return 2;
  }
  const std::string sorvend = argv[1];
  std::vector<Clip> clips;
  {
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) {
      const auto colon = item.rfind(':');
      char* resolved = colon == std::string::npos ? nullptr : realpath(item.substr(0, colon).c_str(), nullptr);
      if (!resolved || std::atoi(item.c_str() + colon + 1) <= 0) {
        std::fprintf(stderr, "%s: not a clip and its rate\n", item.c_str());
        std::free(resolved);
        return 2;
      }
      clips.push_back({resolved, std::atoi(item.c_str() + colon + 1)});
      std::free(resolved);
    }
  }
  const int streams = argc > 3 ? std::atoi(argv[3]) : 1000;
  const double warm = argc > 4 ? std::atof(argv[4]) : 8.0;
  const double steady = argc > 5 ? std::atof(argv[5]) : 20.0;
  const int processes = argc > 6 ? std::atoi(argv[6]) : 4;
  const int threads = argc > 7 ? std::atoi(argv[7]) : 4;
  if (clips.empty() || streams <= 0 || warm < 1 || steady < 2 || warm + steady > 300 || processes <= 0 ||
      threads <= 0) {
    std::fprintf(stderr, "streams, receivers and threads must be positive, warm 1 s or more, steady 2 s or more\n");
    return 2;
  }
  const char* direct_setting = std::getenv("LOOP_PASS_DIRECT");
  const bool direct = !(direct_setting && std::string(direct_setting) == "no");
  const char* buffer_setting = std::getenv("LOOP_PASS_BUFFER");
  const std::string buffer = buffer_setting && *buffer_setting ? buffer_setting : "1048576";

  char pattern[] = "/tmp/loop_pass_bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string work = pattern;
  mkdir((work + "/streams").c_str(), 0700);
  const std::string log_path = work + "/sorvend.log";
  std::string assets, playlists;
  for (std::size_t c = 0; c < clips.size(); ++c) {
    assets += "<asset id=\"clip" + std::to_string(c) + "\" file=\"" + clips[c].path + "\" rate=\"" +
              std::to_string(clips[c].rate) + "\"/>";
    playlists += "<playlist id=\"loop" + std::to_string(c) + "\" loop=\"yes\"><content>clip" + std::to_string(c) +
                 "</content></playlist>";
  }
  Bench::write_file(work + "/directory.xml",
                    "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>\n");
  const std::string modes = "<normal play=\"yes\"/>";
  Bench::write_file(
      work + "/sorvend.xml",
      "<sorvend>\n  <background daemon=\"no\"/>\n  <log level=\"3\" similar-per-second=\"0\"/>\n"
      "  <groups><group><threads max=\"" +
          std::to_string(threads) + "\"/><buffer size=\"" + buffer + "\" pool=\"" + std::to_string(2 * streams) +
          "\"/></group></groups>\n"
          "  <inputs><file><direct read=\"" +
          (direct ? "yes" : "no") +
          "\"/></file></inputs>\n"
          "  <outputs><udp id=\"filtered\"><filters><ts-timing-adjust>" +
          modes + "</ts-timing-adjust><ts-cc-adjust>" + modes + "</ts-cc-adjust><ts-pat-pmt-adjust>" + modes +
          "</ts-pat-pmt-adjust></filters></udp></outputs>\n"
          "  <admission><capacity streams=\"" +
          std::to_string(2 * streams) +
          "\"/></admission>\n"
          "  <directory><config-files><search directory=\"" +
          work +
          "/\" pattern=\"directory.xml\"/></config-files></directory>\n"
          "  <controllers><permanent><search directory=\"" +
          work + "/streams\" pattern=\"*.xml\"/></permanent></controllers>\n</sorvend>\n");

  const std::size_t windows = static_cast<std::size_t>((warm + steady + 1) / WINDOW);
  // Room for a PCR every 10 ms, twice what the clips carry.
  const std::size_t max_pcrs = static_cast<std::size_t>((warm + steady + 1) * 100);
  Bench::UdpReceivers receivers(streams, processes, WINDOW, windows, nullptr, max_pcrs);
  if (!receivers.ok()) return 1;

  pid_t server = fork();
  if (server == 0) {
    if (!freopen(log_path.c_str(), "w", stdout)) _exit(127);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    execl(sorvend.c_str(), sorvend.c_str(), (work + "/sorvend.xml").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto finish = [&] {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    if (std::getenv("LOOP_PASS_KEEP"))
      std::fprintf(stderr, "sorvend's files are kept in %s\n", work.c_str());
    else
      std::system(("rm -rf '" + work + "'").c_str());
  };
  if (server < 0 || !Bench::wait_configured(log_path)) {
    std::fprintf(stderr, "sorvend did not come up; its log is in %s\n", log_path.c_str());
    setenv("LOOP_PASS_KEEP", "1", 1);
    finish();
    return 1;
  }
  Bench::write_file(work + "/streams/bench.xml",
                    Bench::permanent_streams(
                        receivers.get_endpoints(),
                        [&clips](std::size_t i) { return "loop" + std::to_string(i % clips.size()); }, "filtered"));

  const double start = Bench::monotonic_seconds();
  receivers.start(start);
  kill(server, SIGHUP);
  const auto sleep_until = [&](double at) {
    const double rest = start + at - Bench::monotonic_seconds();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
  };
  sleep_until(warm);
  const std::size_t log_from = file_size(log_path);
  sleep_until(warm + steady);
  const std::size_t log_to = file_size(log_path);
  sleep_until(warm + steady + 0.2);
  receivers.pause();
  // The reports written during the steady stretch (a report covers the
  // second before it).
  std::string steady_log = Bench::read_file(log_path, log_from);
  steady_log.resize(std::min(steady_log.size(), log_to - log_from));
  const std::vector<Report> reports = pass_reports(steady_log);

  std::vector<double> longest;
  long passes = 0;
  for (const Report& r : reports) {
    longest.push_back(r.longest);
    passes += r.passes;
  }
  std::vector<Pace> paces;
  std::vector<std::size_t> off;
  std::uint64_t drops = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i) {
    paces.push_back(pace_of(receivers.pcrs(i), receivers.pcr_count(i), warm, warm + steady));
    if (!paces.back().keeps()) off.push_back(i);
    drops += receivers.drops(i);
    if (std::getenv("LOOP_PASS_DUMP"))
      std::printf("stream %zu (clip %zu): pace %.4f, %.0f ms behind at worst, %zu PCR jumps\n", i, i % clips.size(),
                  paces.back().pace, paces.back().behind * 1e3, paces.back().jumps);
  }
  std::vector<double> pace, behind;
  for (const Pace& p : paces) {
    pace.push_back(p.pace);
    behind.push_back(p.behind * 1e3);
  }
  std::printf(
      "%d streams looping %zu clip(s) through the transport-stream filters, %s reads, %d stream threads; "
      "steady %.0f-%.0f s\n",
      streams, clips.size(), direct ? "direct" : "buffered", threads, warm, warm + steady);
  if (longest.empty()) {
    std::printf("main thread: no pass reports in the log (a build without them?)\n");
  } else {
    std::printf(
        "main thread: %zu reports, %ld passes; longest pass of each report: p50 %.2f ms, p90 %.2f ms, "
        "max %.2f ms; reports over 10 ms: %zu\n",
        longest.size(), passes, percentile(longest, 0.5), percentile(longest, 0.9), percentile(longest, 1.0),
        static_cast<std::size_t>(std::count_if(longest.begin(), longest.end(), [](double v) { return v > 10; })));
  }
  std::printf(
      "pace (PCR time over receiver time): min %.4f, p1 %.4f, p50 %.4f, max %.4f; most behind its pace: "
      "p50 %.1f ms, p99 %.1f ms, max %.1f ms; streams off their pace: %zu; datagrams the receivers dropped: %llu\n",
      percentile(pace, 0), percentile(pace, 0.01), percentile(pace, 0.5), percentile(pace, 1), percentile(behind, 0.5),
      percentile(behind, 0.99), percentile(behind, 1), off.size(), static_cast<unsigned long long>(drops));
  for (std::size_t k = 0; k < off.size() && k < 5; ++k)
    std::printf("  stream %zu (clip %zu): pace %.4f, %.0f ms behind, %zu PCRs, %zu PCR jumps\n", off[k],
                off[k] % clips.size(), paces[off[k]].pace, paces[off[k]].behind * 1e3, paces[off[k]].pcrs,
                paces[off[k]].jumps);
  std::printf(
      "summary: longest_max=%.2f longest_p50=%.2f longest_p90=%.2f reports=%zu passes=%ld pace_min=%.4f "
      "pace_p50=%.4f pace_max=%.4f behind_max=%.1f off=%zu drops=%llu\n",
      longest.empty() ? -1.0 : percentile(longest, 1.0), longest.empty() ? -1.0 : percentile(longest, 0.5),
      longest.empty() ? -1.0 : percentile(longest, 0.9), longest.size(), passes, percentile(pace, 0),
      percentile(pace, 0.5), percentile(pace, 1), percentile(behind, 1), off.size(),
      static_cast<unsigned long long>(drops));
  finish();
  return longest.empty() || !off.empty() ? 1 : 0;
}
