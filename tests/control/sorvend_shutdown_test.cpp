// sorvend ending on SIGTERM while it streams, and stopping streams whose
// threads are held: the front ends, the streams, their threads and the
// real-time scheduler stop in order and the process ends normally, with
// nothing left for the sanitizers of the build to report.

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace {

using TestSupport::RawClient;

// Starts the server on the configuration; a build under AddressSanitizer
// writes its exit statistics then, from the handlers of a normal exit only,
// after its leak check: their presence shows the process ended normally
// rather than cut short.
void start_server(TestSupport::SorvendProcess& server, const std::string& config) {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string kept = options ? options : "";
  ::setenv("ASAN_OPTIONS", (kept.empty() ? "atexit=1" : kept + ":atexit=1").c_str(), 1);
  server.start(TestSupport::SorvendProcess::foreground_config(config));
  if (options)
    ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
#else
  server.start(TestSupport::SorvendProcess::foreground_config(config));
#endif
}

// The server ended normally with nothing for the sanitizers to report.
void expect_clean_exit(const TestSupport::SorvendProcess& server, int status) {
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << server.errors();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.errors();
  const std::string errors = server.errors();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error", "WARNING: "})
    EXPECT_EQ(errors.find(report), std::string::npos) << errors;
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(errors.find("AddressSanitizer exit stats"), std::string::npos) << errors;
#endif
}

// The configuration of rtsp_sorvend_config with the group's threads as given.
std::string with_threads(std::string config, const std::string& threads) {
  const std::string group = "<threads min=\"1\" max=\"4\"/>";
  const std::size_t at = config.find(group);
  if (at != std::string::npos) config.replace(at, group.size(), threads);
  return config;
}

// SETUP and PLAY of the sample on a connection of its own; the session id.
std::string play(RawClient& client, const std::string& url, const std::string& transport) {
  auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n\r\n");
  EXPECT_EQ(reply.code, 200) << reply.reason;
  const std::string session = reply.headers.get("session");
  reply = client.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n");
  EXPECT_EQ(reply.code, 200) << reply.reason;
  return session;
}

TEST(SorvendShutdown, SigtermWhileStreamingEndsTheProcessNormally) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  TestSupport::SorvendProcess server(TestSupport::sorvend_program());
  const int port = TestSupport::free_port();
  // Stream threads that wait for the real-time scheduler's ticks.
  const std::string config = TestSupport::rtsp_sorvend_config(server.dir(), port, sample);
  ASSERT_NE(config.find("<threads min=\"1\" max=\"4\"/>"), std::string::npos);
  start_server(server, with_threads(config, "<threads min=\"1\" max=\"4\" realtime=\"yes\"/>"));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
  ASSERT_TRUE(TestSupport::wait_until_described(port, url)) << server.log();

  // One stream to a UDP socket, one interleaved on its RTSP connection,
  // both playing when the signal comes.
  TestSupport::UdpReceiver udp;
  RawClient udp_client(port), tcp_client(port);
  play(udp_client, url, "RTP/AVP;unicast;client_port=" + std::to_string(udp.port()));
  play(tcp_client, url, "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_FALSE(udp.next().empty());
  char frame_start = 0;
  EXPECT_EQ(::recv(tcp_client.fd, &frame_start, 1, 0), 1);
  EXPECT_EQ(frame_start, '$');

  expect_clean_exit(server, server.stop(60));
  EXPECT_EQ(server.count(") stopped"), 2) << server.log();
  EXPECT_EQ(server.count("cancel"), 0) << server.log();
}

// The server's stream threads, by the name they give themselves.
std::vector<pid_t> stream_threads(pid_t pid) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "stream-thread") found.push_back(std::stoi(task.path().filename()));
  }
  return found;
}

// Stops threads of a child process where they stand, as a send stuck on a
// slow connection or a processor taken by others would, until it goes.
class HeldThreads {
public:
  explicit HeldThreads(const std::vector<pid_t>& tids) {
    for (const pid_t tid : tids) {
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &status, __WALL) == tid) {
        held.push_back(tid);
      } else {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      }
    }
  }
  ~HeldThreads() { release(); }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;
  std::size_t count() const { return held.size(); }
  void release() {
    for (const pid_t tid : held) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    held.clear();
  }

private:
  std::vector<pid_t> held;
};

// Stream threads held past the second their editors wait for them, while
// their streams are torn down or the server is told to stop: a thread whose
// removal was given up on is still named by its group, so it must not go
// back to its pool (threads/@min 1 ends spare threads as others come back)
// until the removal is tried again and taken. No stop, reap or shut-down
// may use a freed thread, and the server ends normally.
TEST(SorvendShutdown, StreamThreadsHeldWhileTheirStreamsStopAreNotFreedUnderThem) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  enum class End {
    TEARDOWN,
    SIGNAL,  // SIGTERM while the threads are held
    // SIGTERM once the reaper has given up on the torn-down streams once:
    // shut-down finds them with the reaper, and then stranded.
    TEARDOWN_THEN_SIGNAL,
  };
  struct Case {
    const char* threads;
    End end;
  } cases[] = {
      {"<threads min=\"1\" max=\"0\"/>", End::TEARDOWN},
      {"<threads min=\"1\" max=\"0\"/>", End::SIGNAL},
      {"<threads min=\"1\" max=\"0\"/>", End::TEARDOWN_THEN_SIGNAL},
      {"<threads min=\"1\" max=\"0\" realtime=\"yes\"/>", End::TEARDOWN},
      {"<threads min=\"1\" max=\"0\" realtime=\"yes\"/>", End::SIGNAL},
      {"<threads min=\"1\" max=\"0\" realtime=\"yes\"/>", End::TEARDOWN_THEN_SIGNAL},
  };
  constexpr int STREAMS = 5;
  for (const Case& c : cases) {
    const bool teardown = c.end != End::SIGNAL;
    SCOPED_TRACE(std::string(c.threads) + (teardown ? " TEARDOWN" : "") + (c.end != End::TEARDOWN ? " SIGTERM" : ""));
    TestSupport::SorvendProcess server(TestSupport::sorvend_program());
    const int port = TestSupport::free_port();
    start_server(server, with_threads(TestSupport::rtsp_sorvend_config(server.dir(), port, sample), c.threads));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
    ASSERT_TRUE(TestSupport::wait_until_described(port, url)) << server.log();
    TestSupport::UdpReceiver udp;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> sessions;
    for (int i = 0; i < STREAMS; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      sessions.push_back(play(*clients.back(), url, "RTP/AVP;unicast;client_port=" + std::to_string(udp.port())));
    }
    EXPECT_FALSE(udp.next().empty());
    ASSERT_TRUE(TestSupport::wait_until([&] { return stream_threads(server.pid()).size() >= STREAMS; }));

    HeldThreads held(stream_threads(server.pid()));
    if (held.count() < STREAMS) GTEST_SKIP() << "this process may not stop the server's threads (ptrace)";
    // Held until the server has given up waiting for every thread once
    // (the reaper for a stream torn down; the stop of every stream at
    // shut-down), then let go while the server still names them.
    if (teardown) {
      for (int i = 0; i < STREAMS; ++i) {
        const auto reply = clients[static_cast<std::size_t>(i)]->request(
            "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessions[static_cast<std::size_t>(i)] +
            "\r\n\r\n");
        EXPECT_EQ(reply.code, 200) << reply.reason;
      }
      EXPECT_TRUE(
          TestSupport::wait_until([&] { return server.count("still held by its stream thread") >= STREAMS; }, 120))
          << server.log();
    }
    if (c.end == End::TEARDOWN_THEN_SIGNAL) {
      ASSERT_TRUE(server.signal(SIGTERM));
      EXPECT_TRUE(TestSupport::wait_until(
          [&] { return server.count("left undeleted on its stuck stream thread") >= STREAMS; }, 120))
          << server.log();
    } else if (c.end == End::SIGNAL) {
      ASSERT_TRUE(server.signal(SIGTERM));
      EXPECT_TRUE(TestSupport::wait_until([&] { return server.count(") stopped") >= STREAMS; }, 120)) << server.log();
    }
    held.release();

    if (c.end == End::TEARDOWN) {
      // Reaped once their threads came back.
      EXPECT_TRUE(TestSupport::wait_until([&] { return server.count(") stopped") == STREAMS; }, 60)) << server.log();
      expect_clean_exit(server, server.stop(120));
    } else {
      expect_clean_exit(server, server.wait(120));
    }
  }
}

}  // namespace
