#include "messaging/tube/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/message.h"
#include "messaging/tessel/kvlp/client.h"
#include "messaging/tube/tag.h"
#include "support/bus_server.h"
#include "support/function_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Torvex::Tube {
namespace {

using Torvex::Tube::Client;
using Torvex::Tube::make_tag;
using Torvex::Tube::Message;
using Torvex::Tube::Settings;
using Received = Client::Received;
using TestSupport::BusServer;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

constexpr uint32_t KVLS = Torvex::Tessel::KVLP::TAG;

Message frame(uint32_t tag, const std::string& data, uint32_t flags = 0) {
  Message message;
  message.tag = tag;
  message.flags = flags;
  message.data = data;
  return message;
}

std::string binary(std::size_t length) {
  std::string data(length, '\0');
  for (std::size_t i = 0; i < length; i++) data[i] = static_cast<char>(i * 7);
  return data;
}

// Frame seq of a run of frames all `size` bytes long, so that bytes in a
// socket can be told in frames.
Message numbered(int seq, std::size_t size) {
  std::string data = std::to_string(seq);
  data.insert(0, 8 - data.size(), '0');
  data.resize(size, '.');
  return frame(1, data);
}
int seq_of(const Message& message) { return std::stoi(message.data.substr(0, 8)); }

// The lines with which docs/soap.md shows a bus connection's end, as
// patterns in which every number stands for any.
std::vector<std::regex> documented_endings() {
  std::ifstream page(SORVEND_SOURCE_DIR "/docs/soap.md");
  std::vector<std::regex> patterns;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind("KVLP: Connection to ", 0) != 0) continue;
    std::string pattern;
    bool in_number = false;
    for (const char c : line) {
      const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
      if (digit && !in_number) pattern += "[0-9]+";
      in_number = digit;
      if (digit) continue;
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
      pattern += c;
    }
    patterns.emplace_back(pattern);
  }
  return patterns;
}

::testing::AssertionResult documented(const std::string& line) {
  const std::vector<std::regex> patterns = documented_endings();
  if (patterns.empty()) return ::testing::AssertionFailure() << "docs/soap.md shows no connection's end";
  for (const std::regex& pattern : patterns)
    if (std::regex_match(line, pattern)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not as docs/soap.md shows it: " << line;
}

class TubeClientTest : public ::testing::Test {
protected:
  TubeClientTest() {
    // Short back-offs keep the tests quick. The send thread's wait for a
    // dead connection is long on purpose: only a reconnection may end it.
    fast.restart_delay = 0.05;
    fast.retry_delay = 0.1;
    fast.dead_socket_wait = 60;
  }

  std::string endpoint() { return "127.0.0.1:" + std::to_string(server.port()); }

  // The next received entry, or a failed test after a generous deadline.
  Received next(Client& client, Message& message) { return client.wait_for(message, 10); }

  bool logged(const std::string& text, int level = 0) {
    return TestSupport::wait_until([&] { return log.contains(text, level); });
  }

  // Big frames, sent once the server has stopped reading, until one is
  // dropped; then the server reads again. The frames taken, or -1 when none
  // was dropped within 30 s.
  int fill_until_dropped(Client& client) {
    if (!server.wait_for_connections(1)) return -1;
    server.set_reading(false);
    // They fill the socket's buffers after a few.
    const std::string big(4 << 20, 'z');
    std::atomic<int> accepted{0};
    std::atomic<bool> dropped{false};
    std::thread sender([&] {
      for (int i = 0; i < 40 && !dropped; i++) {
        if (client.send(frame(1, big)))
          accepted++;
        else
          dropped = true;
      }
    });
    const bool in_time = TestSupport::wait_until([&] { return dropped.load(); }, 30);
    // Either way, so that the sender ends.
    server.set_reading(true);
    sender.join();
    return in_time ? accepted.load() : -1;
  }

  // The Error lines that name a stretch of drops, in order.
  std::vector<std::string> stretches() {
    std::vector<std::string> named;
    for (const std::string& text : log.texts(Torvex::Log::ERROR))
      if (text.find(" dropped over ") != std::string::npos) named.push_back(text);
    return named;
  }
  // Waits for a stretch to be named: it must be the only one, its line
  // matching pattern.
  ::testing::AssertionResult named_once(const std::string& pattern) {
    if (!TestSupport::wait_until([&] { return !stretches().empty(); }))
      return ::testing::AssertionFailure() << "no stretch of drops named";
    const std::vector<std::string> named = stretches();
    if (named.size() == 1 && matches(named[0], pattern)) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const std::string& text : named) failure << "\n" << text;
    return failure;
  }

  TestSupport::LogCapture log;
  BusServer server;
  Settings fast;
};

TEST_F(TubeClientTest, FramesRoundTripBothWays) {
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(client.is_connected());
  const std::vector<Message> frames = {
      frame(make_tag("ABCD"), ""),
      frame(KVLS, "<x/>", 0xdeadbeef),
      frame(1, binary(100 * 1024)),
  };
  for (const Message& message : frames) EXPECT_TRUE(client.send(message));
  ASSERT_TRUE(server.wait_for_frames(frames.size()));
  const auto written = server.frames();
  for (std::size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].tag, frames[i].tag);
    EXPECT_EQ(written[i].flags, frames[i].flags);
    EXPECT_EQ(written[i].data, frames[i].data);
  }

  for (const Message& message : frames) server.send_frame(message.tag, message.data, message.flags);
  for (std::size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    Message got;
    ASSERT_EQ(next(client, got), Received::FRAME);
    EXPECT_EQ(got.tag, frames[i].tag);
    EXPECT_EQ(got.flags, frames[i].flags);
    EXPECT_EQ(got.data, frames[i].data);
  }
  EXPECT_FALSE(client.poll());
  Message none;
  EXPECT_EQ(client.wait_for(none, 0.05), Received::NOTHING);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(TubeClientTest, FramesThatLoseStepDropTheConnectionAndReconnect) {
  const struct {
    const char* what;
    std::string bytes;
    bool then_close;
    std::string line;
  } cases[] = {
      {"unknown tag", BusServer::frame_bytes(make_tag("ABCD"), 3, 0, "abc"), false,
       "KVLP (recv): Unrecognised tag 'ABCD' - out-of-sync?"},
      {"unprintable tag", BusServer::frame_bytes(0x01020304, 0, 0, ""), false,
       "KVLP (recv): Unrecognised tag 1020304 - out-of-sync?"},
      {"huge length", BusServer::frame_bytes(KVLS, 0xffffffff, 0, "only a little"), false,
       "KVLP (recv): Frame length 4294967295 over the limit of 16777216 - out-of-sync?"},
      {"short frame", BusServer::frame_bytes(KVLS, 100, 0, "ten bytes."), true,
       "KVLP (recv): Short message read - socket died"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const int before = server.accepted();
    {
      Torvex::Tessel::KVLP::Client client(server.address(), fast);
      // The last case's connections are gone, so the one open is this client's.
      ASSERT_TRUE(TestSupport::wait_until([&] { return server.accepted() == before + 1; }));
      ASSERT_TRUE(server.wait_for_connections(1));
      server.send_raw(c.bytes);
      if (c.then_close) server.close_connections();

      Message message;
      ASSERT_EQ(next(client, message), Received::MARKER);
      EXPECT_TRUE(log.contains(c.line, Torvex::Log::ERROR)) << c.line;
      EXPECT_TRUE(TestSupport::wait_until([&] { return server.accepted() == before + 2; }));

      ASSERT_TRUE(server.wait_for_connections(1));
      server.send_frame(KVLS, "after");
      ASSERT_EQ(next(client, message), Received::FRAME);
      EXPECT_EQ(message.data, "after");
    }
    server.close_connections();
    ASSERT_TRUE(server.wait_for_connections(0));
  }
}

TEST_F(TubeClientTest, TheFrameLengthCapIsASetting) {
  fast.max_frame_length = 1000;
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_frame(5, std::string(1000, 'a'));
  server.send_frame(5, std::string(1001, 'b'));
  Message message;
  ASSERT_EQ(next(client, message), Received::FRAME);
  EXPECT_EQ(message.data.size(), 1000u);
  ASSERT_EQ(next(client, message), Received::MARKER);
  EXPECT_TRUE(log.contains("T (recv): Frame length 1001 over the limit of 1000 - out-of-sync?"));
}

TEST_F(TubeClientTest, AServerThatGoesAndComesBackGetsTheFramesQueuedMeanwhile) {
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(client.send(frame(1, "before")));
  ASSERT_TRUE(server.wait_for_frames(1));

  server.stop();
  ASSERT_TRUE(logged("T (recv): Socket EOF", Torvex::Log::ERROR));
  EXPECT_TRUE(logged("T (recv): Attempting to restart socket", Torvex::Log::SUMMARY));
  EXPECT_TRUE(logged("T: Can't open socket to " + endpoint(), Torvex::Log::ERROR));
  EXPECT_TRUE(logged("T (recv): Socket failed, can't restart", Torvex::Log::ERROR));
  EXPECT_TRUE(logged("T (recv): Sleeping for 0.1 seconds", Torvex::Log::ERROR));
  EXPECT_FALSE(client.is_connected());

  for (const char* data : {"one", "two", "three"}) EXPECT_TRUE(client.send(frame(1, data)));
  EXPECT_TRUE(logged("T (send): Socket is dead - waiting for improvement", Torvex::Log::DETAIL));

  ASSERT_TRUE(server.start());
  Message message;
  ASSERT_EQ(next(client, message), Received::MARKER);
  EXPECT_TRUE(log.contains("T: Opened socket to " + endpoint(), Torvex::Log::DETAIL));
  ASSERT_TRUE(server.wait_for_frames(4));
  std::vector<std::string> data;
  for (const Message& written : server.frames()) data.push_back(written.data);
  EXPECT_EQ(data, (std::vector<std::string>{"before", "one", "two", "three"}));
}

TEST_F(TubeClientTest, AServerDownAtConstructionIsConnectedToLater) {
  server.stop();
  Client client(server.address(), "T", fast);
  EXPECT_FALSE(client.is_connected());
  EXPECT_TRUE(log.contains("T: Can't open socket to " + endpoint(), Torvex::Log::ERROR));
  EXPECT_TRUE(client.send(frame(1, "waiting")));

  ASSERT_TRUE(server.start());
  Message message;
  // The first connection after a failed first attempt is a restart too.
  ASSERT_EQ(next(client, message), Received::MARKER);
  ASSERT_TRUE(server.wait_for_frames(1));
  EXPECT_EQ(server.frames()[0].data, "waiting");
}

TEST_F(TubeClientTest, AFirstConnectionQueuesNoMarker) {
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_frame(1, "first");
  Message message;
  ASSERT_EQ(next(client, message), Received::FRAME);
  EXPECT_EQ(message.data, "first");
}

TEST_F(TubeClientTest, WhileTheConnectionIsDownAFullQueueDropsAtOnce) {
  server.stop();
  fast.send_queue_limit = 2;
  fast.send_timeout = 60;  // must not be waited for: the connection is down
  Client client(server.address(), "T", fast);

  std::vector<std::string> accepted;
  bool dropped = false;
  for (int i = 0; i < 10 && !dropped; i++) {
    const std::string data = "f" + std::to_string(i);
    if (client.send(frame(1, data)))
      accepted.push_back(data);
    else
      dropped = true;
  }
  ASSERT_TRUE(dropped);
  // The queue holds the limit and one more; the send thread may hold one.
  EXPECT_GE(accepted.size(), 3u);
  EXPECT_LE(accepted.size(), 4u);
  EXPECT_TRUE(log.contains("T (send): Connection down - dropping frames that find no room until it is made again",
                           Torvex::Log::SUMMARY));

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.wait_for_frames(accepted.size()));
  std::vector<std::string> written;
  for (const Message& message : server.frames()) written.push_back(message.data);
  EXPECT_EQ(written, accepted);
  EXPECT_TRUE(named_once("T \\(send\\): 1 frame dropped over [0-9.]+ s: 1 with the connection down"));
}

TEST_F(TubeClientTest, APeerThatStopsReadingMakesSendersDropAfterTheTimeOut) {
  fast.send_queue_limit = 1;
  fast.send_timeout = 0.2;
  Client client(server.address(), "T", fast);
  const int accepted = fill_until_dropped(client);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(
      log.contains("T (send): Connection took nothing for 0.2 s - dropping frames that find no room until it "
                   "takes frames again",
                   Torvex::Log::SUMMARY));
  EXPECT_TRUE(client.is_connected());
  ASSERT_TRUE(server.wait_for_frames(static_cast<std::size_t>(accepted), 60));
  EXPECT_TRUE(
      named_once("T \\(send\\): 1 frame dropped over [0-9.]+ s: 1 with the connection taking nothing for 0.2 s"));
}

// A peer that stops reading, twice: a poster (the daemon's main thread
// announcing stream ends, say) never waits for it, frames are dropped only
// once the connection has taken nothing for the send time-out, and each
// stretch of drops is named once, with its count, when the peer reads again.
// More than the queue's frame limit waits as soon as the sockets' buffers
// are full, which is not a stall: a poster that dropped at that limit
// drops at once, where the connection stalls a send time-out later.
TEST_F(TubeClientTest, APosterLosesFramesOnlyToAPeerThatTookNothingForTheSendTimeOut) {
  fast.send_timeout = 1.5;
  fast.send_queue_limit = 16;
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  // Some thousand frames a second: over the send time-out the queue holds
  // far less than its bound.
  const std::string data(8 << 10, 's');
  const std::size_t over_limit = (fast.send_queue_limit + 1) * FrameQueue::cost(frame(1, data));
  constexpr int drops = 50;
  std::size_t accepted = 0, peak = 0;
  double slowest = 0;
  for (int stretch = 1; stretch <= 2; ++stretch) {
    SCOPED_TRACE(stretch);
    server.set_reading(false);
    const auto stopped = SteadyClock::now();
    double first_drop = -1, full = -1;
    int dropped = 0;
    while (dropped < drops && seconds_since(stopped) < 60) {
      const auto before = SteadyClock::now();
      const bool queued = client.post(frame(1, data));
      slowest = std::max(slowest, seconds_since(before));
      const std::size_t held = client.queued_bytes();
      peak = std::max(peak, held);
      if (full < 0 && held >= over_limit) full = seconds_since(stopped);
      if (queued)
        ++accepted;
      else if (dropped++ == 0)
        first_drop = seconds_since(stopped);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(dropped, drops) << "too few dropped within 60 s";
    std::cout << "Stretch " << stretch << ": more than the queue's limit waited " << full
              << " s after the peer stopped, the first frame was dropped " << first_drop << " s after it\n";
    ASSERT_GE(full, 0) << "the queue never held more than its limit";
    EXPECT_GE(first_drop, fast.send_timeout) << "dropped before the peer had taken nothing for the send time-out";
    // Nothing was taken from a little before the queue passed its limit; a
    // stall that came with full buffers is no stall.
    EXPECT_GE(first_drop - full, fast.send_timeout / 2) << "dropped once the sockets' buffers were full";
    EXPECT_EQ(log.count("T (send): Connection took nothing for 1.5 s - dropping frames", Torvex::Log::SUMMARY),
              stretch);
    EXPECT_EQ(stretches().size(), static_cast<std::size_t>(stretch - 1)) << "named before it ended";

    server.set_reading(true);
    ASSERT_TRUE(server.wait_for_frames(accepted, 60));
    ASSERT_TRUE(TestSupport::wait_until([&] { return stretches().size() == static_cast<std::size_t>(stretch); }));
    EXPECT_TRUE(matches(stretches().back(),
                        "T \\(send\\): 50 frames dropped over [0-9.]+ s: 50 with the "
                        "connection taking nothing for 1.5 s"))
        << stretches().back();
  }
  EXPECT_EQ(server.frames().size(), accepted);
  std::cout << "The slowest post took " << slowest * 1000 << " ms; the queue held at most " << peak << " bytes\n";
  EXPECT_LE(peak, fast.send_queue_bytes);
}

// A peer that stops reading while the send time-out is long: posts fill the
// queue up to its bound in bytes without waiting, beyond it every frame is
// dropped until half of it has been written, and that stretch is named once.
TEST_F(TubeClientTest, PostsPastTheByteBoundAreDroppedUntilHalfOfItIsWritten) {
  fast.send_timeout = 30;  // what a post that waited for room would wait
  fast.send_queue_limit = 4;
  fast.send_queue_bytes = 8 << 20;
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.set_reading(false);
  const Message big = frame(1, std::string(256 << 10, 'b'));
  constexpr int drops = 20;
  std::size_t accepted = 0, peak = 0, held_at_first_drop = 0;
  double slowest = 0;
  int dropped = 0;
  // The socket's buffers take a few megabytes, the queue 8 MiB.
  for (int i = 0; i < 1000 && dropped < drops; i++) {
    const std::size_t held = client.queued_bytes();
    const auto before = SteadyClock::now();
    const bool queued = client.post(big);
    slowest = std::max(slowest, seconds_since(before));
    peak = std::max(peak, client.queued_bytes());
    if (queued)
      ++accepted;
    else if (dropped++ == 0)
      held_at_first_drop = held;
  }
  ASSERT_EQ(dropped, drops);
  std::cout << "The slowest post took " << slowest * 1000 << " ms; the queue held at most " << peak << " bytes\n";
  // A post that waited for room would have waited the send time-out.
  EXPECT_LT(slowest, 10);
  EXPECT_LE(peak, fast.send_queue_bytes);
  EXPECT_GT(held_at_first_drop + FrameQueue::cost(big), fast.send_queue_bytes) << "dropped before the bound";
  EXPECT_TRUE(
      log.contains("T (send): Send queue at its bound of 8388608 bytes - dropping frames that find no room "
                   "until half of it is written",
                   Torvex::Log::SUMMARY));
  EXPECT_TRUE(stretches().empty());

  server.set_reading(true);
  ASSERT_TRUE(server.wait_for_frames(accepted, 60));
  EXPECT_TRUE(
      named_once("T \\(send\\): 20 frames dropped over [0-9.]+ s: 20 over the "
                 "send queue's bound of 8388608 bytes"));
  EXPECT_TRUE(client.post(big));
  EXPECT_TRUE(server.wait_for_frames(accepted + 1, 60));
}

// The send time-out counts from when there were frames to send: a
// connection that idled for longer and is then down for a moment takes a
// burst whole, and writes it once it is made again.
TEST_F(TubeClientTest, ABurstAfterIdlingOutlastsAShortOutageWhole) {
  fast.send_timeout = 3;
  fast.send_queue_limit = 16;
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.stop();
  ASSERT_TRUE(logged("T (recv): Socket EOF"));
  std::this_thread::sleep_for(std::chrono::duration<double>(fast.send_timeout + 0.5));

  constexpr int burst = 200;
  for (int i = 0; i < burst; i++) EXPECT_TRUE(client.post(frame(1, std::to_string(i)))) << i;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.wait_for_frames(burst, 60));
  const std::vector<Message> written = server.frames();
  for (int i = 0; i < burst; i++) EXPECT_EQ(written[static_cast<std::size_t>(i)].data, std::to_string(i));
  EXPECT_FALSE(log.contains("dropping frames"));
  EXPECT_TRUE(stretches().empty());
}

// A sender (a request, say) that finds a burst of posts queued waits behind
// it for as long as the connection takes frames, however much longer than
// the send time-out, and is written after it.
TEST_F(TubeClientTest, ASenderWaitsBehindABurstWhileThePeerTakesFrames) {
  // The peer takes a frame every 40 ms; a wait of seconds for it is load.
  fast.send_timeout = 3;
  fast.send_queue_limit = 16;
  server.set_read_rate(25);
  server.set_receive_buffer(64 << 10);
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  // Some 60 of them fill the sockets' buffers; the rest waits in the queue,
  // several send time-outs' worth for this peer.
  constexpr int burst = 250;
  const Message posted = frame(1, std::string(64 << 10, 'p'));
  for (int i = 0; i < burst; i++) ASSERT_TRUE(client.post(posted)) << i;
  const auto before = SteadyClock::now();
  EXPECT_TRUE(client.send(frame(1, "request")));
  std::cout << "A sender waited " << seconds_since(before) << " s behind " << burst << " posted frames\n";
  ASSERT_TRUE(server.wait_for_frames(burst + 1, 60));
  EXPECT_EQ(server.frames().back().data, "request");
  EXPECT_FALSE(log.contains("dropping frames"));
}

// Shutdown ends a stretch still open, with what it leaves unwritten counted
// in the same line.
TEST_F(TubeClientTest, ShutdownNamesAStretchStillOpenWithWhatItLeavesUnwritten) {
  fast.send_timeout = 0.3;
  fast.send_queue_limit = 4;
  fast.drain_wait = 0.2;
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.set_reading(false);
  // Small enough that the queue is far from its bound when the peer has
  // taken nothing for the send time-out.
  const Message big = frame(1, std::string(16 << 10, 'u'));
  int dropped = 0;
  const auto stopped = SteadyClock::now();
  while (dropped < 10 && seconds_since(stopped) < 60) {
    if (!client.post(big)) ++dropped;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(dropped, 10);
  client.shutdown();
  const std::vector<std::string> named = stretches();
  ASSERT_EQ(named.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(named[0], match,
                               std::regex("T \\(send\\): ([0-9]+) frames dropped over [0-9.]+ s: 10 with the "
                                          "connection taking nothing for 0.3 s, ([0-9]+) unwritten at shutdown")))
      << named[0];
  // More than the queue's limit waited, and the frame in hand.
  EXPECT_GT(std::stoi(match[2]), 5);
  EXPECT_EQ(std::stoi(match[1]), 10 + std::stoi(match[2]));
  server.set_reading(true);
}

// A reader that takes 50 frames a second through a 4 KiB receive buffer,
// under a flood that keeps the socket's send buffer full: bytes leave it a
// few hundred milliseconds apart, steadily, so the connection never stalls.
// Nothing is dropped but at the byte bound, and every frame queued arrives,
// in order.
//
// A writer blocked on a full send buffer is woken only once a third of it
// is free: tens of seconds at this rate. A client that saw progress only
// when a blocked write returned judged such a reader stopped once one of
// those gaps outlasted its send time-out. The time-out is the field's 5 s:
// well short of those gaps, and well past the second or so for which a busy
// machine held the reader or the send thread back. The flood queues a frame
// a millisecond at most, so the byte bound takes longer than the time-out
// to fill behind a full socket, and a stall judged there shows before it.
TEST_F(TubeClientTest, ASlowReaderUnderAFloodLosesFramesOnlyToTheByteBound) {
  fast.send_timeout = 5;
  fast.send_queue_limit = 16;
  fast.send_queue_bytes = 4 << 20;
  constexpr double read_rate = 50;
  server.set_receive_buffer(4096);
  server.set_read_rate(read_rate);
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  constexpr std::size_t size = 600;  // a stream announcement's
  constexpr double flood = 20;
  std::vector<int> accepted;
  int dropped = 0;
  long peak = 0;
  const auto began = SteadyClock::now();
  for (int seq = 0; seconds_since(began) < flood; ++seq) {
    if (client.post(numbered(seq, size)))
      accepted.push_back(seq);
    else
      ++dropped;
    peak = std::max(peak, client.unacknowledged_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::size_t read_in_flood = server.frames().size();
  // The rest is read at once.
  server.set_read_rate(0);
  ASSERT_TRUE(server.wait_for_frames(accepted.size(), 60));
  const std::vector<Message> written = server.frames();
  ASSERT_EQ(written.size(), accepted.size());
  for (std::size_t i = 0; i < written.size(); i++) ASSERT_EQ(seq_of(written[i]), accepted[i]) << i;

  EXPECT_FALSE(log.contains("took nothing"));
  // Each stretch is named once the queue has drained to half its bound.
  const auto named = [&] {
    int at_bound = 0;
    for (const std::string& line : stretches()) {
      std::smatch match;
      if (std::regex_match(line, match,
                           std::regex("T \\(send\\): [0-9]+ frames? dropped over [0-9.]+ s: ([0-9]+) over the "
                                      "send queue's bound of " +
                                      std::to_string(fast.send_queue_bytes) + " bytes")))
        at_bound += std::stoi(match[1]);
      else
        return -1;
    }
    return at_bound;
  };
  EXPECT_TRUE(TestSupport::wait_until([&] { return named() == dropped; }))
      << dropped << " dropped; the lines:\n"
      << [&] {
           std::string lines;
           for (const std::string& line : stretches()) lines += line + "\n";
           return lines;
         }();

  // What a blocked writer would have waited for at the pace the reader
  // kept.
  const double reading = static_cast<double>(read_in_flood * (size + 12)) / flood;
  const double wake_up = static_cast<double>(peak) / 3 / reading;
  std::cout << accepted.size() << " frames queued and " << dropped << " dropped at the byte bound in " << flood
            << " s; the reader took " << read_in_flood << "; the socket held up to " << peak
            << " bytes unacknowledged, a third of which the reader takes in " << wake_up << " s\n";
  if (wake_up <= fast.send_timeout)
    GTEST_SKIP() << "the socket's buffers here are too small for a blocked writer to wait out the send time-out";
}

// A bus server killed with frames in flight, and a new one in its place:
// the connection's line, as docs/soap.md shows it, says it was reset and
// at most how many frames it had not delivered, which are lost; what the
// killed server had received and not read is lost too, uncounted; every
// other frame reaches one server or the other, in order. The test knows
// what the killed server's system discarded, and holds the line's count
// between the frames that never reached that system and those lost.
TEST_F(TubeClientTest, AServerKilledWithFramesInFlightLosesWhatTheLineSays) {
  fast.send_timeout = 60;  // no stall while the server is down
  server.set_receive_buffer(4096);
  server.set_read_rate(200);
  Torvex::Tessel::KVLP::Client client(server.address(), fast);
  ASSERT_TRUE(server.wait_for_connections(1));
  // More than the socket takes, so that some wait in the queue.
  constexpr int total = 10000;
  constexpr std::size_t size = 600, wire = size + 12;
  for (int seq = 0; seq < total; seq++) ASSERT_TRUE(client.post(numbered(seq, size))) << seq;
  ASSERT_TRUE(server.wait_for_frames(300, 60));
  const std::size_t discarded = server.kill();
  const std::size_t read_before = server.frames().size();
  const std::string line_start = "KVLP: Connection to " + endpoint() + " reset: ";
  ASSERT_TRUE(logged(line_start, Torvex::Log::ERROR));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.set_receive_buffer(0);
  server.set_read_rate(0);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(TestSupport::wait_until(
      [&] {
        const std::vector<Message> got = server.frames(read_before);
        return !got.empty() && seq_of(got.back()) == total - 1;
      },
      60));

  const std::vector<std::string> lines = log.texts(Torvex::Log::ERROR, "KVLP: Connection to ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(documented(lines[0]));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match,
                               std::regex(std::regex_replace(line_start, std::regex("[.]"), "\\.") +
                                          "at most ([0-9]+) frames it had taken \\(([0-9]+) bytes\\) never reached the "
                                          "server and are lost; frames the server had received and not yet read are "
                                          "lost too, and cannot be counted")))
      << lines[0];
  const int lost = std::stoi(match[1]);
  const std::size_t lost_bytes = std::stoul(match[2]);

  const std::vector<Message> got = server.frames();
  for (std::size_t i = 0; i < read_before; i++) ASSERT_EQ(seq_of(got[i]), static_cast<int>(i));
  const int resumed = seq_of(got[read_before]);
  for (std::size_t i = read_before; i < got.size(); i++)
    ASSERT_EQ(seq_of(got[i]), resumed + static_cast<int>(i - read_before)) << i;
  // Frames wholly in the killed server's buffer that the line did not
  // count: those its system had acknowledged before the reset. The rest
  // of them the line counts with those that never reached it.
  const int uncounted = resumed - static_cast<int>(read_before) - lost;
  std::cout << "The killed server had read " << read_before << " frames and left " << discarded
            << " bytes unread; the line counted at most " << lost << " frames (" << lost_bytes
            << " bytes) lost, of which up to " << static_cast<int>(discarded / wire) - uncounted
            << " had reached it; the new server got frames from " << resumed << " on\n";
  EXPECT_GT(lost, 0);
  EXPECT_LE(lost_bytes, static_cast<std::size_t>(lost) * wire);
  EXPECT_GE(uncounted, 0);
  EXPECT_LE(uncounted, static_cast<int>(discarded / wire));
}

// A bus server that never reads while the client shuts down: what is left
// in the queue is counted as unwritten, what the connection had taken and
// not delivered is named in a line of its own, as docs/soap.md shows it,
// and the frames the server's system holds unread stay uncounted, as the
// line says. The system goes on
// offering the connection's bytes after the close: a server that reads
// after all gets every frame but those never written.
TEST_F(TubeClientTest, AtShutdownWithAServerThatNeverReadsTheLinesSayWhatIsLeft) {
  fast.send_timeout = 60;
  fast.drain_wait = 0.5;
  // More than the sockets take.
  constexpr int total = 20000;
  constexpr std::size_t size = 600, wire = size + 12;
  std::size_t unread = 0, read = 0;
  {
    Torvex::Tessel::KVLP::Client client(server.address(), fast);
    ASSERT_TRUE(server.wait_for_connections(1));
    server.set_reading(false);
    for (int seq = 0; seq < total; seq++) ASSERT_TRUE(client.post(numbered(seq, size))) << seq;
    client.shutdown();
    unread = server.unread_bytes();
    // A read already waiting for a frame when the server stopped reading
    // takes that one.
    read = server.frames().size();
  }
  std::smatch match;
  const std::vector<std::string> closed = log.texts(Torvex::Log::ERROR, "KVLP: Connection to ");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(documented(closed[0]));
  ASSERT_TRUE(std::regex_match(closed[0], match,
                               std::regex("KVLP: Connection to [0-9.:]+ closed at shutdown: at most ([0-9]+) frames it had "
                                          "taken \\(([0-9]+) bytes\\) had not reached the server, and are lost "
                                          "unless it still reads them; frames it had received and not yet read "
                                          "cannot be counted")))
      << closed[0];
  const int undelivered = std::stoi(match[1]);
  const std::vector<std::string> named = stretches();
  ASSERT_EQ(named.size(), 1u);
  ASSERT_TRUE(std::regex_match(named[0], match,
                               std::regex("KVLP \\(send\\): ([0-9]+) frames dropped over [0-9.]+ s: ([0-9]+) "
                                          "unwritten at shutdown")))
      << named[0];
  const int unwritten = std::stoi(match[1]);
  EXPECT_EQ(std::stoi(match[2]), unwritten);
  // Of the frames in the server's buffer, those its system had not
  // acknowledged yet are counted as undelivered too.
  const int uncounted = total - unwritten - undelivered - static_cast<int>(read);
  std::cout << unwritten << " frames unwritten, at most " << undelivered << " undelivered (up to "
            << static_cast<int>(unread / wire) - uncounted << " of them in the server's buffer), and " << unread
            << " bytes unread in the server's buffer at shutdown, where the server had read " << read << "\n";
  EXPECT_GT(unwritten, 0);
  EXPECT_GT(undelivered, 0);
  EXPECT_GE(uncounted, 0);
  EXPECT_LE(uncounted, static_cast<int>(unread / wire));

  server.set_reading(true);
  const std::size_t written = static_cast<std::size_t>(total - unwritten);
  ASSERT_TRUE(server.wait_for_frames(written, 60)) << server.frames().size() << " of " << written;
  const std::vector<Message> got = server.frames();
  ASSERT_EQ(got.size(), written);
  for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(seq_of(got[i]), static_cast<int>(i));
}

TEST_F(TubeClientTest, FramesThatCannotBeWrittenAreRefused) {
  Client client(server.address(), "T", fast);
  EXPECT_FALSE(client.send(frame(0, "marker")));
  EXPECT_TRUE(log.contains("T (send): Frame of 6 bytes with tag 0 cannot be sent - dropped", Torvex::Log::ERROR));
}

TEST_F(TubeClientTest, ShutdownReleasesWaitersAndStopsForGood) {
  server.stop();
  // Both threads sit in long waits that shutdown must cut short.
  fast.retry_delay = 600;
  fast.shutdown_wait = 600;
  Client client(server.address(), "T", fast);
  ASSERT_TRUE(client.send(frame(1, "held")));
  ASSERT_TRUE(logged("T (send): Socket is dead - waiting for improvement"));
  ASSERT_TRUE(logged("T (recv): Sleeping for 600 seconds"));
  Message message = frame(1, "unchanged");
  bool result = true;
  TestSupport::FunctionThread waiter([&] { result = client.wait(message); });
  ASSERT_TRUE(waiter.start());

  const auto started = std::chrono::steady_clock::now();
  client.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // However late the waiter began to wait, the wait returns.
  ASSERT_TRUE(waiter.finish(60));
  EXPECT_FALSE(result);
  EXPECT_EQ(message.tag, 0u);
  EXPECT_FALSE(client.is_alive());

  log.clear();
  client.shutdown();
  EXPECT_FALSE(client.wait(message));
  EXPECT_EQ(client.wait_for(message, 60), Received::MARKER);
  EXPECT_FALSE(client.send(frame(1, "late")));
  EXPECT_EQ(log.lines().size(), 0u);

  ASSERT_TRUE(server.start());
  EXPECT_FALSE(server.wait_for_connections(1, 0.3));
}

TEST(TubeTagTest, TagsPrintAsTextOrHex) {
  const struct {
    uint32_t tag;
    const char* text;
  } cases[] = {
      {make_tag("KVLS"), "'KVLS'"}, {make_tag("a b~"), "'a b~'"}, {0x4b560001, "4b560001"}, {0, "0"},
      {0x7f414243, "7f414243"},     {0xffffffff, "ffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Torvex::Tube::tag_to_string(c.tag), c.text);
}

}  // namespace

}  // namespace Torvex::Tube
