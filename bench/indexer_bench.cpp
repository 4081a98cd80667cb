// Throughput of tsindexer on a transport stream of about a gigabyte held
// in the page cache, beside ffprobe listing every packet of the same file
// (ffprobe -show_packets), both run as programs in the same run; the ratio
// is what the figures mean on a shared machine. Target: 3000 MB/s on one
// core.
//
//   indexer_bench [megabytes=1024] [rounds=3] [file]
//
// Without a file, an H.264 and MP2 stream of about 40 Mbit/s is made with
// ffmpeg once (indexer_bench.ts beside this program) and reused.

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

// Runs the program with standard output and error to /dev/null; its exit
// status, or -1.
int run(const std::vector<std::string>& argv) {
  std::fflush(stdout);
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
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool make_stream(const std::string& path, std::uint64_t megabytes) {
  const std::string clip = path + ".clip.ts";
  // Noise keeps the encoder's rate up, as camera pictures do.
  const std::string encode =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t' "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast "
      "-x264-params keyint=25 -b:v 40M -maxrate 40M -bufsize 20M -c:a mp2 -b:a 192k -f mpegts '" +
      clip + "'";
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

// The best rate of the rounds, in MB/s; 0 when the program failed.
double measure(const char* what, const std::vector<std::string>& argv, std::uint64_t bytes, int rounds) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const int status = run(argv);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) {
      std::printf("%-44s failed (exit %d)\n", what, status);
      return 0;
    }
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
  }
  std::printf("%-44s %8.0f MB/s\n", what, best);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (megabytes <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes] [rounds] [file]\n", argv[0]);
    return 2;
  }
  const std::string dir = program_dir();
  std::string file = argc > 3 ? argv[3] : dir + "/indexer_bench.ts";
  if (argc <= 3 && size_of(file) < static_cast<std::uint64_t>(megabytes) * 1000000 &&
      !make_stream(file, static_cast<std::uint64_t>(megabytes))) {
    std::fprintf(stderr, "ffmpeg could not make %s\n", file.c_str());
    return 1;
  }
  const std::uint64_t bytes = size_of(file);
  if (!bytes) {
    std::fprintf(stderr, "no stream in %s\n", file.c_str());
    return 1;
  }
  warm(file);
  std::printf("%s: %.0f MB, best of %d rounds, from the page cache\n", file.c_str(), static_cast<double>(bytes) / 1e6,
              rounds);

  const std::string index = file + ".bench.hvi2";
  const double indexer = measure("tsindexer", {dir + "/tsindexer", "-q", file, index}, bytes, rounds);
  // The packet pipeline and PCR timing alone, without the video.
  measure("tsindexer -S (PCR timing only)", {dir + "/tsindexer", "-q", "-S", file, index}, bytes, rounds);
  const double probe =
      measure("ffprobe -show_packets", {"ffprobe", "-v", "error", "-show_packets", file}, bytes, rounds);
  std::remove(index.c_str());
  if (indexer > 0 && probe > 0) std::printf("\ntsindexer / ffprobe: %.2f\n", indexer / probe);
  std::printf("target: 3000 MB/s on one core (%s)\n", indexer >= 3000 ? "met" : "not met");
  return 0;
}
