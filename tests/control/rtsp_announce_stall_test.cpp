#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "control/rtsp_fixture.h"
#include "foundation/text/numbers.h"
#include "support/wait.h"

using Halvern::Streamer::StreamNotification;
using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

// Output locks that really exclude, as the stream manager's do.
class ExclusiveLockAccess : public FakeStreamAccess {
public:
  bool lock_stream(std::uint64_t id, bool wait) override {
    if (!FakeStreamAccess::lock_stream(id, wait)) return false;
    if (!running(id)) return true;
    output(id).lock();
    std::lock_guard<std::mutex> guard(outputs_mutex);
    held.insert(id);
    return true;
  }
  void unlock_stream(std::uint64_t id) override {
    {
      std::lock_guard<std::mutex> guard(outputs_mutex);
      if (!held.erase(id)) return;
    }
    output(id).unlock();
    FakeStreamAccess::unlock_stream(id);
  }

private:
  std::mutex& output(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(outputs_mutex);
    auto& slot = outputs[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }
  std::mutex outputs_mutex;
  std::map<std::uint64_t, std::unique_ptr<std::mutex>> outputs;
  std::set<std::uint64_t> held;
};

// A client that sends requests and reads no reply leaves its worker stuck
// in a reply write, with the output locks of its streams held; the stream's
// end must still not keep the main thread waiting for that write.
TEST(RTSPAnnounce, StreamEndDoesNotWaitForAReplyStuckOnASlowClient) {
  auto config = parse_xml(
      controller_xml(std::string(default_body) + "<sessions><announce header=\"x-notice\" value=\"end\"/></sessions>",
                     "timeout=\"60\""));
  ExclusiveLockAccess access;
  Halvern::Streamer::RTSPController controller(*config, access);
  RawClient client(controller.listening_endpoint().port);
  int small = 4096;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reply = client.request(
      "SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 1\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
  ASSERT_EQ(reply.code, 200);
  std::uint64_t id = Torvex::Text::xtoi64(reply.headers.get("session"));

  // Each reply echoes the long CSeq. The worker is stuck once it has taken
  // no output lock for a while with requests still waiting.
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(7000, '1') + "\r\n\r\n";
  ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  std::size_t offset = 0;
  for (int before = -1; before != access.locks_of(id);) {
    for (;;) {
      ssize_t n = ::send(client.fd, request.data() + offset, request.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) break;
      offset = (offset + static_cast<std::size_t>(n)) % request.size();
    }
    before = access.locks_of(id);
    ::poll(nullptr, 0, 300);
  }

  std::atomic<bool> done{false};
  std::thread main_thread([&] {
    controller.notify({StreamNotification::ENDED, id});
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }, 5));

  client.close();
  main_thread.join();
}

// A lock that may wait for its connection's client waits, for the streams
// named, until the test lets it go: a client that has stopped reading, as
// the stream manager's lock waits for it up to the output's send time-out.
class StalledClientAccess : public FakeStreamAccess {
public:
  bool lock_stream(std::uint64_t id, bool wait) override {
    if (wait) {
      std::unique_lock<std::mutex> lock(gate_mutex);
      if (stalled.count(id)) {
        ++waiting;
        gate_changed.wait(lock, [&] { return !stalled.count(id); });
        --waiting;
      }
    }
    return FakeStreamAccess::lock_stream(id, wait);
  }
  void stall(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(gate_mutex);
    stalled.insert(id);
  }
  void release_all() {
    std::lock_guard<std::mutex> guard(gate_mutex);
    stalled.clear();
    gate_changed.notify_all();
  }
  bool someone_waits() {
    std::lock_guard<std::mutex> guard(gate_mutex);
    return waiting > 0;
  }
  void set_untaken(std::uint64_t id, bool untaken_now) {
    std::lock_guard<std::mutex> guard(mutex);
    if (untaken_now)
      untaken.insert(id);
    else
      untaken.erase(id);
  }

private:
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  std::set<std::uint64_t> stalled;
  int waiting = 0;
};

const char* const stall_interleaved = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
const char* const stall_udp = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";

std::uint64_t stall_setup(RawClient& client, const char* transport) {
  auto reply = client.request("SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 1\r\n" + std::string(transport) + "\r\n");
  EXPECT_EQ(reply.code, 200) << reply.reason;
  return Torvex::Text::xtoi64(reply.headers.get("session"));
}

std::string stall_request(const char* method, std::uint64_t id) {
  return std::string(method) + " rtsp://h/movie RTSP/1.0\r\nCSeq: 5\r\nSession: " + Torvex::Text::i64tox(id) +
         "\r\n\r\n";
}

// While a reply waits for its client to take the media of its connection,
// which can last the send time-out, everyone else goes on: another
// connection's requests, the main thread's notifications and the clean-up
// of closed connections. Only the gate ends the wait, so whatever waited
// for it would still be waiting.
TEST(RTSPStalledClient, AReplyWaitingOnItsClientHoldsUpNobodyElse) {
  auto config = parse_xml(
      controller_xml(std::string(default_body) + "<sessions><announce header=\"x-notice\" value=\"end\"/></sessions>"));
  StalledClientAccess access;
  Halvern::Streamer::RTSPController controller(*config, access);
  const int port = controller.listening_endpoint().port;
  RawClient stalled(port);
  const std::uint64_t held = stall_setup(stalled, stall_interleaved);
  RawClient other(port);
  const std::uint64_t ending = stall_setup(other, stall_interleaved);
  const std::uint64_t failing = stall_setup(other, stall_udp);

  access.stall(held);
  stalled.send(stall_request("GET_PARAMETER", held));
  ASSERT_TRUE(wait_until([&] { return access.someone_waits(); }));

  std::atomic<bool> notified{false};
  std::thread main_thread;
  // Checked with the gate shut; whatever the outcome, the gate opens after.
  [&] {
    EXPECT_EQ(other.request(stall_request("GET_PARAMETER", failing)).code, 200);
    main_thread = std::thread([&] {
      controller.notify({StreamNotification::ENDED, ending});
      controller.notify({StreamNotification::FAILED, failing});
      controller.tick();
      notified = true;
    });
    EXPECT_TRUE(wait_until([&] { return notified.load(); }));
    Torvex::Web::HTTPMessage announce;
    ASSERT_TRUE(other.read(announce));
    EXPECT_EQ(announce.method, "ANNOUNCE");
    // The failed session's stream stopped by the tick.
    EXPECT_TRUE(wait_until([&] { return !access.running(failing); }));
    {
      RawClient passing(port);
      stall_setup(passing, stall_interleaved);
    }
    // Closed, and its session and stream gone with it.
    EXPECT_TRUE(wait_until([&] { return controller.session_count() == 2; })) << controller.session_count();
    EXPECT_TRUE(access.someone_waits());
  }();

  access.release_all();
  Torvex::Web::HTTPMessage reply;
  EXPECT_TRUE(stalled.read(reply));
  EXPECT_EQ(reply.code, 200);
  main_thread.join();
}

// An ANNOUNCE for a connection whose client has not taken all its media
// yet is not sent then, rather than wait for that client on the main
// thread: the next tick sends it once the client has, or the connection's
// next reply does, after itself.
TEST(RTSPStalledClient, AnAnnounceWaitsForItsClientWithoutHoldingTheMainThread) {
  for (const bool by_reply : {false, true}) {
    SCOPED_TRACE(by_reply ? "after the next reply" : "by a tick");
    auto config = parse_xml(controller_xml(std::string(default_body) +
                                           "<sessions><announce header=\"x-notice\" value=\"end\"/></sessions>"));
    StalledClientAccess access;
    Halvern::Streamer::RTSPController controller(*config, access);
    RawClient client(controller.listening_endpoint().port);
    const std::uint64_t ending = stall_setup(client, stall_interleaved);
    const std::uint64_t playing = stall_setup(client, stall_interleaved);

    access.set_untaken(playing, true);
    // Until its worker is done with the SETUP reply, the ANNOUNCE would go
    // after that reply, whose locks waited for the client.
    ASSERT_TRUE(wait_until([&] { return access.none_locked(); }));
    controller.notify({StreamNotification::ENDED, ending});
    controller.tick();
    pollfd readable{client.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 200), 0) << "sent before the client took its media";

    Torvex::Web::HTTPMessage message;
    if (by_reply) {
      // A reply may wait for the client: it sends the ANNOUNCE after itself.
      client.send(stall_request("GET_PARAMETER", playing));
      ASSERT_TRUE(client.read(message));
      EXPECT_EQ(message.code, 200);
    } else {
      access.set_untaken(playing, false);
      controller.tick();
    }
    ASSERT_TRUE(client.read(message));
    EXPECT_EQ(message.method, "ANNOUNCE");
    EXPECT_EQ(message.headers.get("session"), Torvex::Text::i64tox(ending));
    // Sent once.
    controller.tick();
    EXPECT_EQ(::poll(&readable, 1, 200), 0);
  }
}

}  // namespace
