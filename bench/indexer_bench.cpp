// Throughput of tsindexer on transport streams of about a gigabyte held in
// the page cache, side by side in one run with dd reading the same file
// (dd bs=1M of=/dev/null: what reading it costs at all) and ffprobe listing
// every packet of it (ffprobe -show_packets). Every program runs on the one
// core this benchmark started on, in turns, round after round; the best
// round of each counts, by wall time and by CPU time (user and system).
// Target: tsindexer at a third of dd's rate or more, by wall time; the goal
// on the machine it was written for is 3000 MB/s.
//
//   indexer_bench [megabytes=1024] [rounds=3] [file...]
//
// Without files, an H.264 and an MPEG-2 stream (each with MP2 audio, at
// about 40 Mbit/s) are made with ffmpeg once, beside this program, and
// reused.

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string program_dir() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  const std::string exe(buffer, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::uint64_t size_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

struct Times {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds
};

// Runs the program with standard output and error to /dev/null; false when
// it did not exit with 0.
bool run(const std::vector<std::string>& argv, Times& times) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return false;
  times.wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  times.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_stream(const std::string& path, const std::string& video, std::uint64_t megabytes) {
  const std::string clip = path + ".clip.ts";
  // Noise keeps the encoder's rate up, as camera pictures do.
  const std::string encode =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t' "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 " +
      video + " -b:v 40M -maxrate 40M -bufsize 20M -c:a mp2 -b:a 192k -f mpegts '" + clip + "'";
  if (std::system(encode.c_str()) != 0) return false;
  const std::uint64_t clip_size = size_of(clip);
  if (!clip_size) return false;
  const std::uint64_t loops = (megabytes * 1000000 + clip_size - 1) / clip_size;
  const std::string repeat = "ffmpeg -hide_banner -loglevel error -y -stream_loop " + std::to_string(loops - 1) +
                             " -i '" + clip + "' -c copy -f mpegts '" + path + "'";
  const bool made = std::system(repeat.c_str()) == 0;
  std::remove(clip.c_str());
  return made;
}

// Reads the file once, so that every round finds it in the page cache.
void warm(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return;
  std::vector<char> buffer(1 << 20);
  while (std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size()) {
  }
  std::fclose(in);
}

struct Contender {
  const char* what;
  std::vector<std::string> argv;
  Times best{1e300, 1e300};
  bool failed = false;
};

void bench_file(const std::string& file, int rounds, int cpu) {
  const std::uint64_t bytes = size_of(file);
  if (!bytes) {
    std::printf("%s: no stream\n", file.c_str());
    return;
  }
  warm(file);
  const std::string dir = program_dir();
  const std::string index = file + ".bench.hvi2";
  std::vector<Contender> contenders = {
      {"dd bs=1M", {"dd", "if=" + file, "of=/dev/null", "bs=1M"}},
      {"tsindexer", {dir + "/tsindexer", "-q", file, index}},
      {"tsindexer -S (PCR timing only)", {dir + "/tsindexer", "-q", "-S", file, index}},
      {"ffprobe -show_packets", {"ffprobe", "-v", "error", "-show_packets", file}},
  };
  // In turns, so that a busy moment of the machine falls on all of them.
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : contenders) {
      Times t;
      if (c.failed) continue;
      if (!run(c.argv, t)) {
        c.failed = true;
        continue;
      }
      c.best.wall = std::min(c.best.wall, t.wall);
      c.best.cpu = std::min(c.best.cpu, t.cpu);
    }
  }
  std::remove(index.c_str());
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("\n%s: %.0f MB, best of %d rounds on CPU %d, from the page cache\n", file.c_str(), mb, rounds, cpu);
  std::printf("%-34s %12s %12s\n", "", "wall MB/s", "CPU MB/s");
  for (const Contender& c : contenders) {
    if (c.failed) {
      std::printf("%-34s %12s\n", c.what, "failed");
    } else {
      std::printf("%-34s %12.0f %12.0f\n", c.what, mb / c.best.wall, mb / std::max(c.best.cpu, 1e-3));
    }
  }
  const Contender& dd = contenders[0];
  const Contender& indexer = contenders[1];
  const Contender& probe = contenders[3];
  if (indexer.failed) return;
  if (!dd.failed) {
    const double ratio = dd.best.wall / indexer.best.wall;
    std::printf("tsindexer / dd:      %.2f by wall time (target: at least 0.33, %s)\n", ratio,
                ratio >= 1.0 / 3 ? "met" : "not met");
  }
  if (!probe.failed) {
    std::printf("tsindexer / ffprobe: %.2f by wall time, %.2f by CPU time\n", probe.best.wall / indexer.best.wall,
                probe.best.cpu / indexer.best.cpu);
  }
  std::printf("tsindexer: %.0f MB/s (goal 3000 MB/s, %s)\n", mb / indexer.best.wall,
              mb / indexer.best.wall >= 3000 ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (megabytes <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes] [rounds] [file...]\n", argv[0]);
    return 2;
  }
  // One core for every program, the one this run started on.
  const int cpu = ::sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  std::vector<std::string> files;
  for (int i = 3; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    const std::string dir = program_dir();
    const std::pair<std::string, std::string> made[] = {
        {dir + "/indexer_bench_h264.ts", "-c:v libx264 -preset ultrafast -x264-params keyint=25"},
        {dir + "/indexer_bench_mpeg2.ts", "-c:v mpeg2video -g 12"},
    };
    for (const auto& [path, video] : made) {
      if (size_of(path) < static_cast<std::uint64_t>(megabytes) * 1000000 &&
          !make_stream(path, video, static_cast<std::uint64_t>(megabytes))) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
        return 1;
      }
      files.push_back(path);
    }
  }
  for (const std::string& file : files) bench_file(file, rounds, cpu);
  return 0;
}
