#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/distributor.h"
#include "foundation/mt/condition.h"
#include "foundation/mt/sleep.h"
#include "net/net/tcp_client.h"
#include "net/net/tcp_server.h"
#include "net/net/tcp_server_thread.h"
#include "support/log_capture.h"
#include "support/recording_channel.h"
#include "support/tcp_pair.h"
#include "support/wait.h"

using namespace Torvex::Net;
using TestSupport::wait_until;

namespace {

const EndPoint ephemeral_loopback(IPAddress(INADDR_LOOPBACK), 0);

// Each connection reads one-byte commands: 'q' ends process(), 'x' throws
// from it, 's' sleeps for ever, 'e' echoes the next byte. A read failure or the end
// of the stream ends process() too.
class CommandServer : public TCPServer {
public:
  CommandServer(int min_spare, int max_threads, bool accept_ = true)
      : TCPServer(ephemeral_loopback, 8, min_spare, max_threads), accept(accept_) {}
  ~CommandServer() override {
    thread.reset();
    shutdown();
  }
  void start_accepting() {
    thread = std::make_unique<TCPServerThread>(*this);
    ASSERT_TRUE(thread->start());
  }
  EndPoint endpoint() const { return local_endpoint(); }

  bool verify(EndPoint) override { return accept; }
  void process(TCPSocket& socket, EndPoint client) override {
    last_client = client.port;
    ++started;
    ++inside;
    struct Leave {
      CommandServer& s;
      ~Leave() {
        --s.inside;
        ++s.finished;
      }
    } leave{*this};
    try {
      char c;
      while (socket.read(&c, 1) == 1) {
        if (c == 'q') return;
        if (c == 'x') throw std::runtime_error("handler fault");
        if (c == 's') never.wait();  // deaf to its connection
        if (c == 'e' && socket.read(&c, 1) == 1) socket.write(&c, 1);
      }
    } catch (const SocketError& e) {
      last_error = e.error;
    }
  }

  bool accept;
  Torvex::MT::Condition never;
  std::atomic<int> started{0}, inside{0}, finished{0}, last_error{-1}, last_client{0};
  std::unique_ptr<TCPServerThread> thread;
};

// A client connection with blocking reads bounded by a time-out.
struct CommandClient {
  explicit CommandClient(EndPoint server) : socket(server, 5) { socket.set_timeout(5); }
  void send(const std::string& s) { socket.write(s); }
  // The byte echoed, or -1 at the end of the stream.
  int receive() {
    char c;
    return socket.read(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
  }
  TCPClient socket;
};

}  // namespace

// A front end's port as written: a whole number from 1 to 65535, blanks
// around it allowed; anything else names no port, and the end point made
// of it is nowhere (an invalid host), so that nothing listens on a port
// the system would pick.
TEST(TCPServer, APortIsAWholeNumberFrom1To65535) {
  const struct {
    const char* text;
    int port;  // 0: none
  } cases[] = {
      {"8554", 8554},
      {" 80 ", 80},
      {"080", 80},
      {"1", 1},
      {"65535", 65535},
      {"65536", 0},
      {"70000", 0},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"80x", 0},
      {"+80", 0},
      {"-1", 0},
      {"8 0", 0},
      {"0x50", 0},
      {"80.0", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TCPServer::port_number(c.text), c.port);
    const EndPoint at = TCPServer::listen_end_point("127.0.0.1", c.text);
    EXPECT_EQ(at.host.valid(), c.port != 0);
    if (c.port) {
      EXPECT_EQ(at, EndPoint(IPAddress(0x7f000001), c.port));
      EXPECT_EQ(TCPServer::why_unusable(at, "127.0.0.1", c.text), "");
    } else {
      EXPECT_EQ(TCPServer::why_unusable(at, "127.0.0.1", c.text),
                "port \"" + std::string(c.text) + "\" is not a whole number from 1 to 65535");
    }
  }
  // A good port leaves the address to say why it is nowhere.
  const EndPoint nowhere = TCPServer::listen_end_point("::1", "8554");
  EXPECT_FALSE(nowhere.host.valid());
  EXPECT_EQ(TCPServer::why_unusable(nowhere, "::1", "8554"), "address \"::1\": IPv6 is not supported");
  // An absent or empty setting is the default.
  const auto element = std::make_unique<Torvex::XML::Element>("server");
  EXPECT_EQ(TCPServer::port_setting(*element, 554), "554");
  element->set_attr("port", "");
  EXPECT_EQ(TCPServer::port_setting(*element, 554), "554");
  element->set_attr("port", "80x");
  EXPECT_EQ(TCPServer::port_setting(*element, 554), "80x");
}

TEST(TCPServer, BusyPortLeavesNoDescriptor) {
  TestSupport::Listener holder;
  struct Idle : TCPServer {
    using TCPServer::TCPServer;
    void process(TCPSocket&, EndPoint) override {}
  } server(holder.address, 8, 1, 2);
  EXPECT_EQ(server.fd, -1);
  EXPECT_FALSE(server.alive);
}

TEST(TCPServer, ServesConnectionsAndReusesIdleWorkers) {
  CommandServer server(1, 4);
  ASSERT_NE(server.fd, -1);
  server.start_accepting();
  for (int i = 0; i < 3; ++i) {
    CommandClient c(server.endpoint());
    ASSERT_TRUE(c.socket.connected);
    c.send("eA");
    EXPECT_EQ(c.receive(), 'A');
    EXPECT_EQ(server.last_client, c.socket.local_endpoint().port);
    c.send("q");
    EXPECT_EQ(c.receive(), -1) << "the connection closes when process returns";
    ASSERT_TRUE(wait_until([&] { return server.finished == i + 1; }));
  }
  // Only the worker waiting with the accept loop stays busy and at most the
  // one spare is kept: no thread was left per connection. Whether the last
  // worker came back before the accept loop took one again is the
  // scheduler's choice, so the spare list may be empty.
  EXPECT_TRUE(wait_until([&] { return server.pool.busy_count() == 1 && server.pool.spare_count() <= 1; }))
      << server.pool.spare_count() << " spare, " << server.pool.busy_count() << " busy";
}

TEST(TCPServer, WorkerLimitLeavesExtraClientsInTheBacklog) {
  CommandServer server(0, 2);
  server.start_accepting();
  auto a = std::make_unique<CommandClient>(server.endpoint());
  CommandClient b(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return server.inside == 2; }));
  CommandClient c(server.endpoint());
  ASSERT_TRUE(c.socket.connected) << "the kernel completes the connect in the backlog";
  c.send("eC");
  Torvex::MT::sleep_us(100000);
  EXPECT_EQ(server.started, 2);
  a.reset();
  EXPECT_EQ(c.receive(), 'C');
  EXPECT_EQ(server.started, 3);
}

// A client left in the backlog because every worker is busy is logged,
// once per saturation, and so is the end of it.
TEST(TCPServer, AFullPoolIsLoggedOncePerSaturation) {
  TestSupport::LogCapture log;
  const std::string full = "Test server has no free worker: 1 connections in use";
  const std::string free_again = "Test server has free workers again";
  CommandServer server(0, 1);
  server.name = "Test server";
  server.start_accepting();
  auto a = std::make_unique<CommandClient>(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return server.inside == 1; }));
  CommandClient b(server.endpoint());
  CommandClient c(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return log.count(full) == 1; }));
  // a leaves: b is served and c still waits, a second saturation; b
  // leaves: c is served and nobody waits.
  a->send("q");
  b.send("eB");
  EXPECT_EQ(b.receive(), 'B');
  ASSERT_TRUE(wait_until([&] { return log.count(full) == 2; }));
  b.send("q");
  c.send("eC");
  EXPECT_EQ(c.receive(), 'C');
  ASSERT_TRUE(wait_until([&] { return log.count(free_again) == 2; }));
  std::vector<std::string> seen;
  for (const auto& line : log.lines())
    if (line.text == full || line.text == free_again)
      seen.push_back(line.level == Torvex::Log::ERROR ? "full" : "free");
  EXPECT_EQ(seen, (std::vector<std::string>{"full", "free", "full", "free"}));
}

TEST(TCPServer, RefusedClientSeesCloseAndWorkerReturns) {
  CommandServer server(1, 2, false);
  server.start_accepting();
  for (int i = 0; i < 3; ++i) {
    CommandClient c(server.endpoint());
    ASSERT_TRUE(c.socket.connected);
    EXPECT_EQ(c.receive(), -1);
  }
  // The one worker went back each time and waits with the accept loop again.
  EXPECT_EQ(server.pool.spare_count() + server.pool.busy_count(), 1u);
  EXPECT_EQ(server.started, 0);
}

TEST(TCPServer, HandlerExceptionEndsOnlyItsConnection) {
  TestSupport::RecordingChannel log;
  Torvex::Log::logger.connect(&log);
  {
    CommandServer server(1, 1);
    server.start_accepting();
    {
      CommandClient c(server.endpoint());
      c.send("x");
      EXPECT_EQ(c.receive(), -1);
    }
    CommandClient next(server.endpoint());
    next.send("eN");
    EXPECT_EQ(next.receive(), 'N');
  }
  Torvex::Log::logger.disconnect(&log);
  // The close can reach the client before the one worker is back, and the
  // next connection then rightly has the server report that it has none
  // free, and then free again; nothing else may be logged.
  std::string all;
  std::vector<std::string> other;
  for (const auto& message : log.messages) {
    all += message.text + "\n";
    if (message.text.find(" has no free worker: ") == std::string::npos &&
        message.text.find(" has free workers again") == std::string::npos)
      other.push_back(message.text);
  }
  ASSERT_EQ(other.size(), 1u) << all;
  EXPECT_NE(other[0].find(" dropped: handler fault"), std::string::npos) << all;
}

TEST(TCPServer, ShutdownReleasesWorkersBlockedOnTheirConnections) {
  CommandServer server(1, 4);
  server.start_accepting();
  CommandClient a(server.endpoint());
  CommandClient b(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return server.inside == 2; }));
  server.thread.reset();
  server.shutdown();
  EXPECT_EQ(server.inside, 0);
  EXPECT_EQ(server.finished, 2);
  EXPECT_EQ(server.fd, -1);
  EXPECT_EQ(a.receive(), -1);
  server.shutdown();  // a second call does nothing
}

// The accept loop waits for a worker while every one is busy; a shut-down
// with the accept thread still running must end that wait.
TEST(TCPServer, ShutdownEndsTheAcceptLoopsWaitForAWorker) {
  CommandServer server(1, 1);
  server.start_accepting();
  CommandClient a(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return server.inside == 1; }));
  std::atomic<bool> done{false};
  std::thread closer([&] {
    server.shutdown();
    done = true;
  });
  const bool returned = wait_until([&] { return done.load(); }, 5);
  if (!returned) server.thread.reset();  // lets the closer go
  closer.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(a.receive(), -1);
  EXPECT_EQ(server.inside, 0);
}

TEST(TCPServer, ShutdownCancelsAWorkerThatIgnoresItsConnection) {
  CommandServer server(1, 4);
  server.start_accepting();
  CommandClient a(server.endpoint());
  a.send("s");
  ASSERT_TRUE(wait_until([&] { return server.inside == 1; }));
  server.thread.reset();
  server.shutdown();
  EXPECT_EQ(server.inside, 0) << "cancellation unwinds process()";
  EXPECT_EQ(a.receive(), -1);
}

// A worker that is slow to finish after its connection ended (a loaded
// machine, work after the last read) is cancelled while it leaves: closing
// its socket must not act on the cancellation inside a destructor, which
// would end the process. The worker leaves only once shut-down has given up
// on it and cancelled it, however long that takes.
TEST(TCPServer, CancellingAWorkerThatIsLeavingClosesItsSocket) {
  struct Lingering : TCPServer {
    Lingering() : TCPServer(ephemeral_loopback, 8, 1, 2) {}
    ~Lingering() override { shutdown(); }
    void process(TCPSocket& socket, EndPoint) override {
      char c;
      try {
        while (socket.read(&c, 1) == 1) {
        }
      } catch (const SocketError&) {
      }
      ++leaving;
      // The cancellation is sent before the thread counts as inactive; no
      // cancellation point on the way.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (worker->is_active() && std::chrono::steady_clock::now() < until) {
      }
      cancelled = !worker->is_active();
    }
    Torvex::Net::TCPWorkerThread* worker = nullptr;
    std::atomic<int> leaving{0};
    std::atomic<bool> cancelled{false};
  } server;
  // The pool's one spare worker, handed back: take_over takes it again.
  server.worker = server.pool.try_remove();
  ASSERT_NE(server.worker, nullptr);
  server.pool.replace(server.worker);

  TestSupport::TCPPair pair;
  server.take_over(pair.release_server(), EndPoint());
  ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);
  ASSERT_TRUE(wait_until([&] { return server.leaving == 1; }));
  server.shutdown();
  EXPECT_TRUE(server.cancelled);
  char c;
  EXPECT_EQ(::recv(pair.client, &c, 1, 0), 0) << "the worker's socket was closed";
}

TEST(TCPServer, ShutdownWithTheAcceptThreadStillRunning) {
  CommandServer server(1, 1);
  server.start_accepting();
  CommandClient a(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return server.inside == 1; }));
  // The only worker is busy: the accept loop is waiting for one.
  server.shutdown();
  EXPECT_FALSE(server.alive);
  EXPECT_EQ(server.fd, -1);
  EXPECT_EQ(server.inside, 0);
}

TEST(TCPServer, IdleConnectionsTimeOut) {
  CommandServer server(1, 2);
  server.idle_timeout = 1;
  server.start_accepting();
  CommandClient c(server.endpoint());
  ASSERT_TRUE(wait_until([&] { return server.inside == 1; }));
  ASSERT_TRUE(wait_until([&] { return server.finished == 1; }, 5));
  EXPECT_EQ(server.last_error, EAGAIN);
  EXPECT_EQ(c.receive(), -1);
}

TEST(TCPServer, UnlimitedMaxThreadsIsBounded) {
  struct Probe : TCPServer {
    Probe() : TCPServer(EndPoint(IPAddress(INADDR_LOOPBACK), 0), 8, 0, 0) {}
    void process(TCPSocket&, EndPoint) override {}
  } server;
  std::vector<Torvex::Net::TCPWorkerThread*> taken;
  while (auto* w = server.pool.try_remove()) taken.push_back(w);
  EXPECT_EQ(taken.size(), static_cast<size_t>(TCPServer::default_max_threads));
  for (auto* w : taken) server.pool.replace(w);
}

TEST(TCPServer, TakeOverAndInitiateServeOnWorkers) {
  CommandServer server(1, 4);
  TestSupport::TCPPair pair;
  server.take_over(pair.release_server(), EndPoint());
  ASSERT_EQ(::send(pair.client, "eT", 2, 0), 2);
  char c = 0;
  ASSERT_EQ(::recv(pair.client, &c, 1, 0), 1);
  EXPECT_EQ(c, 'T');

  TestSupport::Listener remote;
  int fd = server.initiate(remote.address, 5);
  ASSERT_NE(fd, -1);
  int accepted = ::accept(remote.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::send(accepted, "eI", 2, 0), 2);
  ASSERT_EQ(::recv(accepted, &c, 1, 0), 1);
  EXPECT_EQ(c, 'I');
  ::close(accepted);
  EXPECT_EQ(server.initiate(EndPoint(IPAddress(INADDR_LOOPBACK), TestSupport::free_port()), 5), -1);
}

namespace {

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// With no descriptor left, accept fails at once for as long as the shortage
// lasts; the loop must wait instead of burning a core.
TEST(TCPServer, AcceptBacksOffWhenDescriptorsRunOut) {
  CommandServer server(1, 2);
  server.start_accepting();
  {
    // Settles the accept loop in accept() before descriptors run out.
    CommandClient warm(server.endpoint());
    warm.send("eW");
    ASSERT_EQ(warm.receive(), 'W');
  }
  // Its job is over before the window, and the accept loop holds the only
  // busy worker (the sanitizers' own checks on the job's path would need
  // descriptors too).
  ASSERT_TRUE(wait_until([&] { return server.finished == 1 && server.pool.busy_count() == 1; }));
  const int port = server.endpoint().port;
  TCPSocket client;
  ASSERT_TRUE(client.bind(EndPoint(IPAddress(INADDR_LOOPBACK), 0)));
  // The accept thread's own time: other threads (the sanitizers', pool
  // upkeep) must not count on a loaded machine.
  clockid_t accept_clock;
  ASSERT_EQ(pthread_getcpuclockid(server.thread->get_handle(), &accept_clock), 0);
  // Only plain system calls inside the window: the sanitizers' own checks
  // may need a descriptor.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int next = ::dup(0);
  ::close(next);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  int client_fd = client.fd;
  bool connected = ::connect(client_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  double before = cpu_seconds(accept_clock);
  Torvex::MT::sleep_us(300000);
  double used = cpu_seconds(accept_clock) - before;
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_LT(used, 0.05);
  client.set_timeout(5);
  client.write("eB");
  char c = 0;
  EXPECT_EQ(client.read(&c, 1), 1);
  EXPECT_EQ(c, 'B');
}
