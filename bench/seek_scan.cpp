// An aligned seek on an index without access points, against a running
// sorvend. The probe writes a large HVI2 index (BLOCKS blocks, a timing
// point every 20 ms and not one INTRA block) for a sparse transport-stream
// file, starts sorvend on it, plays STREAMS other streams over UDP and the
// big asset itself, then sends a PLAY with a Range into the big asset.
// It prints, for each sorvend given (the one under test and, with --old,
// another build in the same run):
//   - the PLAY's answer time and the seek's time (PLAY sent until the first
//     datagram from the seek target arrives),
//   - the longest gap between datagrams of the other streams over a window
//     without the seek and over the window with it, and their ratio.
// And, in this process, the index reader's aligned lookup of the same NPT
// with its scan limit and with the limit lifted.
//
//   seek_scan [--old OLD_SORVEND] [--blocks N=400000] [--streams N=8] SORVEND
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/channel/block_writer.h"
#include "media/index2/block.h"
#include "media/index2/header.h"
#include "media/index2/reader.h"
#include "rtsp_exchange.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t BLOCK_SIZE = 256;
constexpr std::uint64_t TS_PACKET = 188;
constexpr std::uint64_t BYTES_PER_BLOCK = 50 * TS_PACKET;
constexpr double SECONDS_PER_BLOCK = 0.02;  // 3.76 Mbit/s
constexpr double SEEK_NPT = 100.0;
constexpr int MARKER_PID = 0x1234;
constexpr int OTHER_RATE = 8000000;  // bit/s of each other stream
constexpr double WINDOW = 6.0;       // seconds of each measuring window

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool write_file(const std::string& path, const void* data, std::size_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  return static_cast<bool>(out);
}

// The index, written with the library's codec: every block a timing point.
bool write_index(const std::string& path, std::uint64_t blocks) {
  std::vector<std::uint8_t> bytes((blocks + 1) * BLOCK_SIZE);
  Torvex::Channel::BlockWriter out(bytes.data(), bytes.size());
  Halvern::Index2::Header header;
  header.block_size = BLOCK_SIZE;
  header.write(out);
  Halvern::Index2::Block block(BLOCK_SIZE);
  block.flags = Halvern::Index2::Block::FLAG_NEW_NPT;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    block.offset = k * BYTES_PER_BLOCK;
    block.npt = static_cast<double>(k) * SECONDS_PER_BLOCK;
    block.write(out);
  }
  return write_file(path, bytes.data(), bytes.size());
}

// A sparse file of `length` bytes, with packets of the marker PID from
// `marked` on for `marked_length` bytes; zeros elsewhere.
bool write_media(const std::string& path, std::uint64_t length, std::uint64_t marked, std::uint64_t marked_length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  if (ok && marked_length) {
    std::vector<std::uint8_t> packets(marked_length, 0xff);
    for (std::uint64_t at = 0; at + TS_PACKET <= marked_length; at += TS_PACKET) {
      packets[at] = 0x47;
      packets[at + 1] = MARKER_PID >> 8;
      packets[at + 2] = MARKER_PID & 0xff;
      packets[at + 3] = 0x10;
    }
    ok = ::pwrite(fd, packets.data(), packets.size(), static_cast<off_t>(marked)) ==
         static_cast<ssize_t>(packets.size());
  }
  ::close(fd);
  return ok;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Receiver {
  int fd = -1;
  int port = 0;
  double last = 0;     // seconds since the run began, of the last datagram
  double longest = 0;  // the longest gap in the current window
  std::uint64_t datagrams = 0;
};

Receiver make_receiver() {
  Receiver r;
  r.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&a), &length);
  const int size = 4 << 20;
  ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  r.port = ntohs(a.sin_port);
  return r;
}

struct Figures {
  bool ok = false;
  double play_answer = 0;  // s
  double seek = -1;        // s, -1: the target's data never came
  double gap_without = 0;  // s, longest gap of the other streams
  double gap_with = 0;
};

class Sorvend {
public:
  Sorvend(const std::string& program, const std::string& config, const std::string& log) {
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sorvend() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Sorvend(const Sorvend&) = delete;
  Sorvend& operator=(const Sorvend&) = delete;

private:
  pid_t pid = -1;
};

Figures run(const std::string& program, const std::string& work, int streams) {
  Figures f;
  const int port = free_port();
  const std::string config = work + "/sorvend.xml";
  {
    std::ofstream c(config);
    c << "<sorvend><background daemon='no'/><log level='1'/>"
         "<streams><keepalive timeout='60'/></streams>"
         "<groups><group><threads max='2'/><buffer size='1048576' count='2'/></group></groups>"
         "<inputs><file><direct read='no'/></file></inputs>"
         "<outputs><udp id='udp'/></outputs>"
         "<directory><config-files><search directory='"
      << work
      << "/' pattern='directory.xml'/></config-files></directory>"
         "<controllers><rtsp><server address='127.0.0.1' port='"
      << port
      << "' timeout='60'/><transports><map transport='RAW/RAW/UDP' output='udp' score='3'/></transports>"
         "</rtsp></controllers></sorvend>";
  }
  Sorvend process(program, config, work + "/sorvend-" + std::to_string(port) + ".log");

  // Receivers: the other streams', then the big asset's.
  std::vector<Receiver> receivers;
  for (int i = 0; i <= streams; ++i) receivers.push_back(make_receiver());
  std::vector<int> controls;
  std::vector<std::string> sessions;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i <= streams; ++i) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + (i < streams ? "/other" : "/big");
    std::string session;
    int fd = -1;
    // It answers before it has read its asset directory: try again a while.
    while (session.empty() && Clock::now() < deadline) {
      if (fd < 0) fd = connect_to(port);
      if (fd >= 0) {
        const std::string reply =
            ask(fd, "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RAW/RAW/UDP;unicast;client_port=" +
                        std::to_string(receivers[static_cast<std::size_t>(i)].port) + "\r\n\r\n");
        if (reply.find(" 200 ") != std::string::npos) session = session_of(reply);
        if (reply.empty()) {
          ::close(fd);
          fd = -1;
        }
      }
      if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (session.empty() ||
        ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n").find(" 200 ") ==
            std::string::npos) {
      std::fprintf(stderr, "%s: stream %d did not start (log in %s)\n", program.c_str(), i, work.c_str());
      for (int c : controls) ::close(c);
      if (fd >= 0) ::close(fd);
      for (auto& r : receivers) ::close(r.fd);
      return f;
    }
    controls.push_back(fd);
    sessions.push_back(session);
  }

  const auto begin = Clock::now();
  std::atomic<bool> running{true};
  std::atomic<double> marked_at{-1};
  std::atomic<int> window{0};  // bumped to start a new window
  std::thread receive([&] {
    std::vector<pollfd> set;
    for (auto& r : receivers) set.push_back({r.fd, POLLIN, 0});
    int seen_window = 0;
    std::vector<std::uint8_t> datagram(65536);
    while (running) {
      if (window != seen_window) {
        seen_window = window;
        const double now = seconds_since(begin);
        for (auto& r : receivers) {
          r.longest = 0;
          r.last = now;
        }
      }
      if (::poll(set.data(), set.size(), 20) <= 0) continue;
      const double now = seconds_since(begin);
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (!(set[i].revents & POLLIN)) continue;
        Receiver& r = receivers[i];
        for (;;) {
          const ssize_t n = ::recv(r.fd, datagram.data(), datagram.size(), 0);
          if (n <= 0) break;
          ++r.datagrams;
          r.longest = std::max(r.longest, now - r.last);
          r.last = now;
          const int pid = ((datagram[1] & 0x1f) << 8) | datagram[2];
          if (i == receivers.size() - 1 && marked_at < 0 && datagram[0] == 0x47 && pid == MARKER_PID) marked_at = now;
        }
      }
    }
  });
  auto longest_gap = [&] {
    double longest = 0;
    const double now = seconds_since(begin);
    for (int i = 0; i < streams; ++i) {
      const Receiver& r = receivers[static_cast<std::size_t>(i)];
      longest = std::max({longest, r.longest, now - r.last});
    }
    return longest;
  };

  std::this_thread::sleep_for(std::chrono::seconds(2));  // everyone has data flowing
  ++window;
  std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW));
  f.gap_without = longest_gap();

  ++window;
  const double sent = seconds_since(begin);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/big";
  char range[64];
  std::snprintf(range, sizeof range, "Range: npt=%.3f-\r\n", SEEK_NPT);
  const std::string reply = ask(
      controls.back(), "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessions.back() + "\r\n" + range + "\r\n");
  f.play_answer = seconds_since(begin) - sent;
  // The window takes in the whole seek and some play after it.
  while (seconds_since(begin) - sent < WINDOW || (marked_at < 0 && seconds_since(begin) - sent < 30) ||
         (marked_at >= 0 && seconds_since(begin) - marked_at < 2))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.gap_with = longest_gap();
  if (marked_at >= 0) f.seek = marked_at - sent;
  f.ok = reply.find(" 200 ") != std::string::npos;

  running = false;
  receive.join();
  for (int c : controls) ::close(c);
  for (auto& r : receivers) ::close(r.fd);
  return f;
}

void print(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("%-6s no figures (see the log in the work directory)\n", name);
    return;
  }
  std::printf(
      "%-6s PLAY answered %7.3f s, seek %7.3f s, other streams' longest gap %6.3f s without the seek, "
      "%6.3f s with it (x%.1f)\n",
      name, f.play_answer, f.seek, f.gap_without, f.gap_with, f.gap_without > 0 ? f.gap_with / f.gap_without : 0.0);
}

double time_lookup(const std::string& index, std::uint64_t limit, double& npt, std::uint64_t& offset) {
  const auto start = Clock::now();
  Halvern::Index2::Reader reader(index, limit);
  npt = SEEK_NPT;
  std::uint64_t position = 0;
  if (!reader.find_npt(npt, true, offset, position)) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string old_program, program;
  std::uint64_t blocks = 400000;
  int streams = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--old" && i + 1 < argc) {
      old_program = argv[++i];
    } else if (a == "--blocks" && i + 1 < argc) {
      blocks = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--streams" && i + 1 < argc) {
      streams = std::clamp(std::atoi(argv[++i]), 1, 200);
    } else {
      program = a;
    }
  }
  const auto least = static_cast<std::uint64_t>(SEEK_NPT / SECONDS_PER_BLOCK) + 1000;
  if (program.empty() || blocks < least) {
    std::fprintf(stderr, "usage: %s [--old OLD_SORVEND] [--blocks N>=%llu] [--streams N] SORVEND\n", argv[0],
                 static_cast<unsigned long long>(least));
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  char work_template[] = "/tmp/seek_scan.XXXXXX";
  if (!::mkdtemp(work_template)) return 1;
  const std::string work = work_template;
  const std::string big = work + "/big.ts";
  const std::uint64_t target = static_cast<std::uint64_t>(SEEK_NPT / SECONDS_PER_BLOCK) * BYTES_PER_BLOCK;
  const double other_seconds = 120;
  const std::string directory = "<directory><assets><asset id='big' file='" + big + "'/><asset id='other' file='" +
                                work + "/other.ts' rate='" + std::to_string(OTHER_RATE) + "'/></assets></directory>";
  if (!write_index(big + ".hvi2", blocks) || !write_media(big, blocks * BYTES_PER_BLOCK, target, 4 << 20) ||
      !write_media(work + "/other.ts", static_cast<std::uint64_t>(OTHER_RATE / 8 * other_seconds), 0, 0) ||
      !write_file(work + "/directory.xml", directory.data(), directory.size())) {
    std::fprintf(stderr, "cannot write the media into %s\n", work.c_str());
    return 1;
  }
  std::printf(
      "index of %llu blocks (%.0f MB), no access point; %d other streams at %d bit/s; PLAY with "
      "Range npt=%.0f- on the big asset\n",
      static_cast<unsigned long long>(blocks), static_cast<double>((blocks + 1) * BLOCK_SIZE) / 1e6, streams,
      OTHER_RATE, SEEK_NPT);

  double npt = 0;
  std::uint64_t offset = 0;
  const double bounded = time_lookup(big + ".hvi2", Halvern::Index2::Reader::SCAN_LIMIT, npt, offset);
  const double unbounded = time_lookup(big + ".hvi2", std::numeric_limits<std::uint64_t>::max(), npt, offset);
  std::printf(
      "reader: aligned lookup %.4f s with a scan limit of %llu blocks, %.4f s reading on to the end "
      "(found %.2f s at %llu)\n",
      bounded, static_cast<unsigned long long>(Halvern::Index2::Reader::SCAN_LIMIT), unbounded, npt,
      static_cast<unsigned long long>(offset));

  const Figures now = run(program, work, streams);
  print("new", now);
  Figures old;
  if (!old_program.empty()) {
    old = run(old_program, work, streams);
    print("old", old);
  }

  // The logs stay for a look when a run gave no figures.
  std::vector<std::string> files = {big, big + ".hvi2", work + "/other.ts", work + "/directory.xml",
                                    work + "/sorvend.xml"};
  for (const auto& file : files) ::unlink(file.c_str());
  const bool ok = now.ok && (old_program.empty() || old.ok);
  if (ok) {
    std::filesystem::remove_all(work);
  } else {
    std::printf("sorvend logs left in %s\n", work.c_str());
  }
  return ok ? 0 : 1;
}
