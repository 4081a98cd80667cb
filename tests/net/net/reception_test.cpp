#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net/tcp_server.h"
#include "net/net/tcp_server_thread.h"
#include "support/log_capture.h"
#include "support/loopback_connect.h"
#include "support/wait.h"

using namespace Torvex::Net;
using TestSupport::wait_until;

namespace {

// A connection to the server from 127.0.0.`host`.
class Client {
public:
  Client(int port, int host = 1) : fd(TestSupport::connect_from(host, port)), connected(fd >= 0) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // What arrives up to a line end, within `seconds`; "" on timeout or close.
  std::string line(double seconds = 10) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (text.empty() || text.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (::recv(fd, &c, 1, 0) != 1) return "";
      text += c;
    }
    return text;
  }
  // Whether the server has closed the connection within `seconds`.
  bool closed_within(double seconds) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
  }

  int fd;
  bool connected;
};

// Serves lines: each whole line is answered "echo:<line>"; "quit" ends the
// connection. Connections park between lines.
class LineServer : public TCPServer {
public:
  explicit LineServer(int max_threads) : TCPServer(EndPoint(IPAddress(INADDR_LOOPBACK), 0), 64, 1, max_threads) {
    parks_connections = true;
    name = "Line server";
  }
  // Workers call the server's virtual functions until shutdown returns: a
  // class derived from this one stops them in its own destructor too.
  ~LineServer() override { stop(); }
  void stop() {
    thread.reset();
    shutdown();
  }
  void start() {
    thread = std::make_unique<TCPServerThread>(*this);
    ASSERT_TRUE(thread->start());
  }
  int port() const { return local_endpoint().port; }

  void process(TCPSocket&, EndPoint) override {}
  std::size_t request_size(std::string_view arrived) override {
    const std::size_t end = arrived.find('\n');
    return end == std::string_view::npos ? 0 : end + 1;
  }
  void opened(TCPConnection&) override { ++opens; }
  bool serve(TCPConnection& connection) override {
    std::string text;
    if (!std::getline(*connection.stream, text)) return false;
    if (text == "quit") return false;
    if (text == "stream") {
      // As a front end that writes into the connection by itself: its next
      // requests wait until the test releases them.
      hold_requests(connection.fd);
      streaming = connection.fd;
    }
    if (text == "hold") {
      // Keeps its worker until the test lets go.
      std::unique_lock<std::mutex> lock(hold_mutex);
      ++holding;
      held.wait(lock, [&] { return released; });
    }
    {
      std::lock_guard<std::mutex> lock(hold_mutex);
      order.push_back(text);
    }
    *connection.stream << "echo:" << text << "\n" << std::flush;
    ++served;
    return true;
  }
  void closing(TCPConnection&) override { ++closes; }

  void release() {
    {
      std::lock_guard<std::mutex> lock(hold_mutex);
      released = true;
    }
    held.notify_all();
  }
  std::vector<std::string> served_lines() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    return order;
  }

  std::atomic<int> opens{0};
  std::atomic<int> served{0};
  std::atomic<int> closes{0};
  std::atomic<int> holding{0};
  std::atomic<int> streaming{-1};  // the last connection that asked for "stream"
  std::mutex hold_mutex;
  std::condition_variable held;
  bool released = false;           // under hold_mutex
  std::vector<std::string> order;  // lines served, under hold_mutex
  std::unique_ptr<TCPServerThread> thread;
};

class Reception : public ::testing::Test {
protected:
  void start(int max_threads = 2) {
    server = std::make_unique<LineServer>(max_threads);
    ASSERT_NE(server->fd, -1);
    configure(*server);
    server->start();
  }
  // One line served, and the connection waiting in the reception again.
  void serve_and_park(Client& client, const std::string& text) {
    client.send(text + "\n");
    ASSERT_EQ(client.line(), "echo:" + text + "\n");
    ASSERT_TRUE(wait_until([&] { return server->pool.busy_count() == 0; }));
  }
  std::function<void(LineServer&)> configure = [](LineServer&) {};
  std::unique_ptr<LineServer> server;
};

TEST_F(Reception, SlowClientsHoldNoWorker) {
  start(1);
  // Many more half-sent requests than workers.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(server->port(), 2 + i % 4));
    slow.back()->send("par");
  }
  for (int round = 0; round < 3; ++round) {
    Client fresh(server->port(), 100);
    fresh.send("hello " + std::to_string(round) + "\n");
    EXPECT_EQ(fresh.line(), "echo:hello " + std::to_string(round) + "\n");
  }
  // A slow one that finishes is served like any other.
  slow[0]->send("tial\n");
  EXPECT_EQ(slow[0]->line(), "echo:partial\n");
}

// A head sent a byte at a time into a small receive buffer: the kernel,
// short of room for so many tiny packets, wakes the reception before the
// low-water mark each time. The head still waits in the reception, so the
// only worker serves a newcomer, and the head is served once it is whole.
TEST_F(Reception, AHeadSentByteByByteWaitsInTheReceptionWhateverWakesIt) {
  configure = [](LineServer& s) {
    // Accepted connections take the listener's buffer size.
    const int small = 2048;
    ASSERT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  };
  start(1);
  Client slow(server->port(), 2);
  const int one = 1;
  ASSERT_EQ(::setsockopt(slow.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  const std::string line = "a line sent in as many packets as it has bytes";
  for (const char c : line) {
    slow.send(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Client fresh(server->port(), 3);
  fresh.send("hello\n");
  EXPECT_EQ(fresh.line(), "echo:hello\n");
  slow.send("\n");
  EXPECT_EQ(slow.line(), "echo:" + line + "\n");
}

// With its only worker busy, the server has a queue of requests from one
// address and one from a newcomer: the next free worker serves the address
// with the fewest connections first, then the queue in its order.
TEST_F(Reception, AFreeWorkerGoesToTheAddressWithTheFewestConnections) {
  start(1);
  Client holder(server->port(), 2);
  holder.send("hold\n");
  ASSERT_TRUE(wait_until([&] { return server->holding.load() == 1; }));
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 5; ++i) {
    crowd.push_back(std::make_unique<Client>(server->port(), 3));
    crowd.back()->send("crowd " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(wait_until([&] { return server->waiting_requests() == 5; }));
  Client fresh(server->port(), 4);
  fresh.send("fresh\n");
  ASSERT_TRUE(wait_until([&] { return server->waiting_requests() == 6; }));
  server->release();
  EXPECT_EQ(fresh.line(), "echo:fresh\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(crowd[i]->line(), "echo:crowd " + std::to_string(i) + "\n");
  EXPECT_EQ(server->served_lines(),
            (std::vector<std::string>{"hold", "fresh", "crowd 0", "crowd 1", "crowd 2", "crowd 3", "crowd 4"}));
}

// A connection whose front end writes into it by itself holds its requests:
// one that comes meanwhile waits in the reception, taking no worker and
// running no deadline, and is served once the hold is released; a peer
// that hangs up meanwhile is let go at once.
TEST_F(Reception, AHeldConnectionsRequestWaitsWithoutAWorkerUntilReleased) {
  configure = [](LineServer& s) { s.request_timeout = 1; };
  start(1);
  Client streamed(server->port(), 2);
  serve_and_park(streamed, "stream");
  const int held = server->streaming;
  streamed.send("next\n");
  streamed.send("after");
  // Its one worker serves others meanwhile.
  for (int round = 0; round < 3; ++round) {
    Client other(server->port(), 3);
    other.send("other\n");
    EXPECT_EQ(other.line(), "echo:other\n");
  }
  // Longer than the request time-out: a held request has none.
  EXPECT_EQ(streamed.line(1.5), "");
  EXPECT_EQ(server->waiting_requests(), 0);
  server->release_requests(held);
  EXPECT_EQ(streamed.line(), "echo:next\n");
  streamed.send("ward\n");
  EXPECT_EQ(streamed.line(), "echo:afterward\n");

  Client gone(server->port(), 4);
  serve_and_park(gone, "stream");
  const int closes = server->closes;
  gone.send("next\n");
  ::shutdown(gone.fd, SHUT_RDWR);
  EXPECT_TRUE(wait_until([&] { return server->closes == closes + 1; }));
  EXPECT_EQ(server->served_lines().back(), "stream");
}

TEST_F(Reception, ServesRequestsOfOneConnectionInOrderAndClosesOnRequest) {
  start();
  Client client(server->port());
  client.send("one\ntwo\n");
  EXPECT_EQ(client.line(), "echo:one\n");
  EXPECT_EQ(client.line(), "echo:two\n");
  client.send("thr");
  client.send("ee\n");
  EXPECT_EQ(client.line(), "echo:three\n");
  client.send("quit\n");
  EXPECT_TRUE(client.closed_within(10));
  EXPECT_TRUE(wait_until([&] { return server->closes == 1 && server->open_connections() == 0; }));
  EXPECT_EQ(server->opens, 1);
}

TEST_F(Reception, RequestHeadMustArriveWithinTheDeadline) {
  configure = [](LineServer& s) { s.request_timeout = 1; };
  TestSupport::LogCapture log;
  start();
  Client served(server->port());
  served.send("first\n");
  ASSERT_EQ(served.line(), "echo:first\n");
  Client never_served(server->port());
  never_served.send("trickle");
  served.send("trickle");
  EXPECT_TRUE(never_served.closed_within(10));
  EXPECT_TRUE(served.closed_within(10));
  // A connection that a request opened is closed through the front end.
  EXPECT_TRUE(wait_until([&] { return server->closes == 1 && server->open_connections() == 0; }));
  EXPECT_EQ(log.count("not complete within 1 s - closing", 1), 2);
}

// A connection that never begins a request is released like one that never
// finishes it; between requests a connection has the idle time.
TEST_F(Reception, ANewConnectionHasTheRequestTimeToBeginARequest) {
  configure = [](LineServer& s) {
    s.request_timeout = 1;
    s.idle_timeout = 600;
  };
  start();
  Client served(server->port());
  serve_and_park(served, "hi");
  Client silent(server->port());
  EXPECT_TRUE(silent.closed_within(10));
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 1; }));
  served.send("again\n");
  EXPECT_EQ(served.line(), "echo:again\n");
}

TEST_F(Reception, IdleConnectionsAreClosedAfterTheIdleTime) {
  configure = [](LineServer& s) { s.idle_timeout = 1; };
  start();
  Client client(server->port());
  client.send("hi\n");
  ASSERT_EQ(client.line(), "echo:hi\n");
  EXPECT_TRUE(client.closed_within(10));
  EXPECT_TRUE(wait_until([&] { return server->closes == 1; }));
}

TEST_F(Reception, CapsConnectionsPerClientAddress) {
  configure = [](LineServer& s) { s.max_per_address = 2; };
  TestSupport::LogCapture log;
  start();
  Client a(server->port(), 5), b(server->port(), 5);
  a.send("a\n");
  b.send("b\n");
  ASSERT_EQ(a.line(), "echo:a\n");
  ASSERT_EQ(b.line(), "echo:b\n");
  Client refused(server->port(), 5);
  EXPECT_TRUE(refused.closed_within(10));
  EXPECT_EQ(log.count("refused a connection from 127.0.0.5", 1), 1);
  // Other addresses are not affected, and a freed place can be taken again.
  Client other(server->port(), 6);
  other.send("c\n");
  EXPECT_EQ(other.line(), "echo:c\n");
  a.send("quit\n");
  ASSERT_TRUE(a.closed_within(10));
  // The place is given back after the close hook has run: b and other stay.
  ASSERT_TRUE(wait_until([&] { return server->closes == 1 && server->open_connections() == 2; }));
  Client again(server->port(), 5);
  again.send("d\n");
  EXPECT_EQ(again.line(), "echo:d\n");
}

// A client that sends part of a request and closes has left: its place is
// free at once, not when the request would have timed out.
TEST_F(Reception, AClosedConnectionWithHalfARequestGivesUpItsPlace) {
  configure = [](LineServer& s) {
    s.request_timeout = 600;
    s.max_per_address = 32;
  };
  start();
  Client served(server->port(), 7);
  serve_and_park(served, "first");
  {
    std::vector<std::unique_ptr<Client>> halves;
    for (int i = 0; i < 31; ++i) {
      halves.push_back(std::make_unique<Client>(server->port(), 7));
      halves.back()->send("half a requ");
    }
    // One that the front end has seen, halfway through its second request.
    served.send("seco");
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == 32; }));
    ::close(served.fd);
    served.fd = -1;
  }
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
  EXPECT_TRUE(wait_until([&] { return server->closes == 1; }));
  Client next(server->port(), 7);
  next.send("next\n");
  EXPECT_EQ(next.line(), "echo:next\n");
  // Counted after the echo is out.
  EXPECT_TRUE(wait_until([&] { return server->served == 2; }));
}

// With idle_gives_way an address at its limit loses its longest-idle
// connection to a new one; connections with a request under way stay.
TEST_F(Reception, IdleConnectionsOfAnAddressAtItsLimitGiveWayWhenAsked) {
  configure = [](LineServer& s) {
    s.max_per_address = 2;
    s.idle_gives_way = true;
  };
  start();
  Client oldest(server->port(), 8), newer(server->port(), 8);
  serve_and_park(oldest, "1");
  serve_and_park(newer, "2");
  Client fresh(server->port(), 8);
  fresh.send("3\n");
  EXPECT_EQ(fresh.line(), "echo:3\n");
  EXPECT_TRUE(oldest.closed_within(10));
  // Another address keeps its own places.
  Client other(server->port(), 9);
  other.send("4\n");
  EXPECT_EQ(other.line(), "echo:4\n");
  // Requests under way are not idle: with both of the address's places
  // taken by them, a new connection is refused.
  newer.send("par");
  fresh.send("tial");
  ASSERT_TRUE(wait_until([&] { return server->pool.busy_count() == 0; }));
  Client refused(server->port(), 8);
  EXPECT_TRUE(refused.closed_within(10));
  newer.send("\n");
  EXPECT_EQ(newer.line(), "echo:par\n");
}

TEST_F(Reception, AFullServerClosesTheLongestIdleConnectionForANewOne) {
  configure = [](LineServer& s) { s.max_connections = 2; };
  start();
  Client oldest(server->port()), newer(server->port());
  // Idle time counts from when a connection is handed back, which can come
  // after the client has its reply: the oldest is handed back before the
  // newer one's request, so the reception takes it back first.
  serve_and_park(oldest, "1");
  serve_and_park(newer, "2");
  Client fresh(server->port());
  fresh.send("3\n");
  EXPECT_EQ(fresh.line(), "echo:3\n");
  EXPECT_TRUE(oldest.closed_within(10));
  newer.send("4\n");
  EXPECT_EQ(newer.line(), "echo:4\n");
}

TEST_F(Reception, ShutDownClosesParkedConnectionsThroughTheFrontEnd) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    clients.back()->send("x\n");
    ASSERT_EQ(clients.back()->line(), "echo:x\n");
  }
  server->thread.reset();
  server->shutdown();
  EXPECT_EQ(server->closes, 3);
  for (auto& client : clients) EXPECT_TRUE(client->closed_within(10));
}

// A worker reads what follows a head (a body) within the same deadline.
class BodyServer : public LineServer {
public:
  BodyServer() : LineServer(2) {}
  ~BodyServer() override { stop(); }
  bool serve(TCPConnection& connection) override {
    std::string head, body;
    if (!std::getline(*connection.stream, head)) return false;
    // A line cut short by the end of the data sets only eof.
    if (!std::getline(*connection.stream, body) || connection.stream->eof()) {
      ++cut;
      return false;
    }
    *connection.stream << "got:" << body << "\n" << std::flush;
    return true;
  }
  std::atomic<int> cut{0};
};

TEST(ReceptionBody, ABodyTrickledPastTheDeadlineIsCut) {
  BodyServer server;
  server.request_timeout = 1;
  server.start();
  Client client(server.port());
  client.send("head\nbo");
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    client.send("d");
    closed = client.closed_within(0.2);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_TRUE(wait_until([&] { return server.cut == 1; }));
}

}  // namespace
