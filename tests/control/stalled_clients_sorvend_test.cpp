// RTSP clients that stop reading, against a real sorvend: each has two
// sessions playing interleaved on its connection, lets its receive buffer
// fill and then sends a request, whose reply waits for the client to take
// its media until the output's send time-out closes the connection. That
// must cost the stalled connections alone: meanwhile another client's
// requests are answered, new connections from the same address are taken
// and answered, and a UDP stream on a stream thread of its own keeps its
// pace. The bounds are a third of the send time-out, far above what any of
// these takes when nothing holds them up, however busy the machine, and
// far below what a wait for a stalled client lasts. What they took is
// printed; bench/stalled_bench.sh measures it beside a quiet run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

// Named: the test sources are compiled several to a unit.
namespace StalledClientsTest {
namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::RawClient;

constexpr int send_timeout = 12;              // seconds, the interleaved output's
constexpr double bound = send_timeout / 3.0;  // for an answer, and between datagrams
// Connections one address may hold at once: the stalled clients, the
// victim and a fresh one take five.
constexpr int per_address = 16;
// The stalled clients' streams play the sample twelve times as fast as it
// was made: the server's side of a connection grows to a few megabytes
// before it is full, and two such streams fill 4 MiB within 1.5 s.
constexpr int heavy_rate = 12 * TestSupport::sample_mux_rate;
// As the output gives up on a connection, at its stream's next write or at
// a reply's, whichever comes first.
constexpr const char* given_up = "closing its connection";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A client with two sessions playing on its connection, which it never
// reads from after their SETUP.
struct Stalled {
  explicit Stalled(int port) : client(port) {
    // A small receive buffer, so that the media fill it within a second.
    const int small = 4096;
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  std::string local_port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length);
    return std::to_string(ntohs(local.sin_port));
  }
  int unread() const {
    int bytes = 0;
    ::ioctl(client.fd, FIONREAD, &bytes);
    return bytes;
  }
  RawClient client;
  std::vector<std::string> sessions;
};

class StalledClients : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
    ASSERT_FALSE(sample.empty());
    const TestSupport::TempDir& dir = server.dir();
    dir.write("directory.xml",
              "<directory><assets><asset id='clip' file='" + sample + "' rate='" +
                  std::to_string(TestSupport::sample_mux_rate) + "'/><asset id='heavy' file='" + sample + "' rate='" +
                  std::to_string(heavy_rate) +
                  "'/></assets><playlists><playlist id='looped' loop='yes'><content>clip</content></playlist>"
                  "<playlist id='heavy-looped' loop='yes'><content>heavy</content></playlist></playlists>"
                  "</directory>\n");
    port = TestSupport::free_port(SOCK_STREAM);
    // Every connection's lines are logged: the probes' come many a second.
    std::string config = TestSupport::SorvendProcess::foreground_config(
        "  <streams><keepalive timeout='120'/></streams>\n"
        "  <groups>\n"
        "    <group id='media'><threads min='1' max='4'/><buffer size='65536'/></group>\n"
        "    <group id='steady'><threads min='1' max='1'/><buffer size='65536'/></group>\n"
        "  </groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs>\n"
        "    <udp id='rtp'><group id='steady'/><filters><rtp/></filters></udp>\n"
        "    <tcp id='interleaved'><group id='media'/><send timeout='" +
        std::to_string(send_timeout) +
        "'/><filters><rtp/><rtsp-interleave/></filters></tcp>\n"
        "  </outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers><rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) + "' timeout='60' max-per-address='" + std::to_string(per_address) +
        "'/><sessions><disconnect teardown='yes'/></sessions>"
        "<transports><map transport='RTP/AVP' output='rtp' score='2'/>"
        "<map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports>"
        "<describe><response type='application/sdp'>v=0</response></describe></rtsp></controllers>\n");
    const std::string log_element = "<log level=\"3\"/>";
    config.replace(config.find(log_element), log_element.size(), "<log level='3' similar-per-second='0'/>");
    server.start(config);
    // The directory is read once the main loop runs.
    ASSERT_TRUE(TestSupport::wait_until_described(port, url("looped"))) << server.log();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << std::endl;
    }
  }

  std::string url(const std::string& asset) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + asset; }

  std::string setup(RawClient& client, const std::string& asset, const std::string& transport) {
    const auto reply =
        client.request("SETUP " + url(asset) + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    const std::string session = reply.headers.get("session");
    return session.substr(0, session.find(';'));
  }
  std::string request(const char* method, const std::string& session) {
    return std::string(method) + " " + url("looped") + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n";
  }

  // `count` clients stall while the victim's requests, new connections and
  // the UDP stream are watched.
  void stall(int count) {
    SCOPED_TRACE(std::to_string(count) + " stalled");
    std::vector<std::unique_ptr<Stalled>> stalled;
    for (int k = 0; k < count; ++k) {
      auto one = std::make_unique<Stalled>(port);
      one->sessions.push_back(setup(one->client, "heavy-looped", "RTP/AVP/TCP;unicast;interleaved=0-1"));
      one->sessions.push_back(setup(one->client, "heavy-looped", "RTP/AVP/TCP;unicast;interleaved=2-3"));
      // Both at once; neither answer is read.
      one->client.send(request("PLAY", one->sessions[0]) + request("PLAY", one->sessions[1]));
      stalled.push_back(std::move(one));
    }
    // Full once nothing more comes in for a while; the server's side within
    // a second and a half more.
    std::vector<int> before(stalled.size(), -1);
    const Clock::time_point start = Clock::now();
    // The clients took their last after this, the look before the last
    // one that found more, however late a busy machine let the looks come:
    // the server's wait on them began later still.
    Clock::time_point last_taken = start, previous = start;
    while (seconds_since(start) < 20) {
      const Clock::time_point looked = Clock::now();
      bool filling = false;
      for (std::size_t k = 0; k < stalled.size(); ++k) {
        const int now = stalled[k]->unread();
        if (now != before[k]) filling = true;
        before[k] = now;
      }
      if (!filling) break;
      last_taken = previous;
      previous = looked;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int unread : before) EXPECT_GT(unread, 0) << "no media came";
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const int given_up_before = server.count(given_up);
    const Clock::time_point sent = Clock::now();
    for (auto& one : stalled) one->client.send(request("GET_PARAMETER", one->sessions[0]));
    for (auto& one : stalled)
      ASSERT_TRUE(server.wait_for("request: GET_PARAMETER from 127.0.0.1:" + one->local_port()));

    // Until the first stalled connection is given up, or nearly so.
    int probes = 0;
    double slowest = 0;
    while (server.count(given_up) == given_up_before && seconds_since(sent) < send_timeout - 1) {
      Clock::time_point asked = Clock::now();
      const auto reply = victim->request(request("GET_PARAMETER", victim_session));
      ASSERT_EQ(reply.code, 200);
      slowest = std::max(slowest, seconds_since(asked));
      asked = Clock::now();
      RawClient fresh(port);
      EXPECT_TRUE(fresh.connected);
      EXPECT_EQ(fresh.request("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n").code, 200);
      slowest = std::max(slowest, seconds_since(asked));
      ++probes;
      ++connections;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A held lock costs the whole send time-out, which the bound catches
    // however busy the machine.
    std::cout << count << " stalled: the slowest answer to another client, in " << probes
              << " rounds of a request and a new connection, took " << slowest * 1000 << " ms\n";
    EXPECT_LT(slowest, bound) << "s for an answer";
    EXPECT_GE(probes, 3);
    // Read in this order, a give-up seen before the time-out came before it.
    const bool early = server.count(given_up) != given_up_before && seconds_since(last_taken) < send_timeout - 1;
    EXPECT_FALSE(early) << "a stalled connection was given up before the send time-out";

    // Then each stalled connection is closed, with its sessions. (Its client
    // would see the close only after all that was sent before it: with so
    // small a receive buffer, a minute's reading.)
    for (auto& one : stalled) {
      EXPECT_TRUE(server.wait_for("RTSP: 127.0.0.1:" + one->local_port() + " disconnected", send_timeout + 30));
      for (const std::string& session : one->sessions)
        EXPECT_EQ(victim->request(request("GET_PARAMETER", session)).code, 454);
    }
    EXPECT_GE(server.count(given_up), given_up_before + count);
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  int port = 0;
  std::unique_ptr<RawClient> victim;
  std::string victim_session;
  int connections = 0;  // new ones, made while clients were stalled
};

TEST_F(StalledClients, CostOnlyTheirOwnConnections) {
  TestSupport::UdpReceiver receiver;
  victim = std::make_unique<RawClient>(port);
  victim_session = setup(
      *victim, "looped",
      "RTP/AVP;unicast;client_port=" + std::to_string(receiver.port()) + "-" + std::to_string(receiver.port() + 1));
  ASSERT_EQ(victim->request(request("PLAY", victim_session)).code, 200);

  std::atomic<bool> watching{true};
  std::mutex arrivals_mutex;
  std::vector<double> arrivals;  // seconds, the kernel's stamps
  std::thread watcher([&] {
    while (watching) {
      const TestSupport::UdpReceiver::Stamped datagram = receiver.take_stamped(true);
      std::lock_guard<std::mutex> guard(arrivals_mutex);
      if (!datagram.data.empty()) arrivals.push_back(datagram.arrived);
    }
  });
  const bool flowing = TestSupport::wait_until([&] {
    std::lock_guard<std::mutex> guard(arrivals_mutex);
    return arrivals.size() > 10;
  });
  if (!flowing) {
    watching = false;
    watcher.join();
    FAIL() << "the UDP stream does not flow";
  }

  stall(1);
  if (!HasFailure()) stall(3);
  watching = false;
  watcher.join();

  // More new connections than one address may hold at once.
  EXPECT_GT(connections, per_address);
  ASSERT_GE(arrivals.size(), 2u);
  double widest = 0;
  for (std::size_t k = 1; k < arrivals.size(); ++k) widest = std::max(widest, arrivals[k] - arrivals[k - 1]);
  std::cout << "The unrelated stream's widest gap between datagrams: " << widest * 1000 << " ms\n";
  EXPECT_LT(widest, bound) << "s without a datagram, over " << arrivals.back() - arrivals.front() << " s";
}

}  // namespace
}  // namespace StalledClientsTest
