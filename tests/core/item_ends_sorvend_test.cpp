// sorvend as a real process sending items that end just past a read buffer,
// at the edges of what a group's buffers take: the item's tail lies in a
// buffer of its own, behind what is left of the buffer before it, and the
// two together may be short of a unit. Every stream must send its tail and
// go on: a looped item keeps its rate, and a playlist of two items plays
// both, byte for byte. Over groups of two and three small buffers, two of
// 1 MiB and the default, tails from none to over two units, and units of
// 1316-byte datagrams, single 188-byte packets and chunked HTTP.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/loopback_connect.h"
#include "support/real_time.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"

namespace ItemEnds {
namespace {

using Clock = std::chrono::steady_clock;

// How long each looped item is watched, by the kernel's stamps of its
// arrivals, and the time its stream may fall behind its rate in that
// while: a busy machine holds a sorvend at real-time priority back now
// and then, and it catches up; a stream that waits on itself stops for
// good, at the latest at its item's end, which the while takes every
// group's item past with SLACK to spare (4 MiB at 2 Mbit/s is 16.8 s).
// Without that priority only the going on past the end, which load
// delays but a stop never reaches, is checked. (sorvend names a stream
// that has sent nothing for 2 s, which a main thread held back that long
// makes it do too: those lines are counted, not checked.)
constexpr double WATCHED = 25.0;
constexpr double SLACK = 5.0;
// Each receiver holds this long of its stream unread: the bytes are
// compared one for one, so no datagram may be lost while the machine holds
// the test back, and no connection may hold its stream back.
constexpr double HELD = WATCHED + 40.0;

struct GroupCase {
  const char* name;
  int size;  // buffer/@size; 0: the default, 4 MiB
  int count;
  int rate;  // bit/s of its items
};
// The rates take each group's items past their end in the while, and its
// playlists of two items to their second.
const GroupCase GROUPS[] = {{"small2", 131072, 2, 500000},
                            {"small3", 131072, 3, 500000},
                            {"mid2", 1048576, 2, 1000000},
                            {"default", 0, 0, 2000000}};
const std::uint64_t TAILS[] = {0, 88, 464, 1315, 1316, 2780};
enum class Unit { DATAGRAM, PACKET, HTTP };
const Unit UNITS[] = {Unit::DATAGRAM, Unit::PACKET, Unit::HTTP};

std::string unit_name(Unit unit) {
  switch (unit) {
    case Unit::DATAGRAM: return "datagrams";
    case Unit::PACKET: return "packets";
    case Unit::HTTP: return "http";
  }
  return "";
}

// The data of a chunked HTTP body as it comes.
class ChunkedBody {
public:
  // Takes what arrived; false on a framing error.
  bool feed(const char* bytes, std::size_t length, std::string& data) {
    pending.erase(0, at);
    at = 0;
    pending.append(bytes, length);
    for (;;) {
      if (state == State::HEAD) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        if (pending.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        at = end + 4;
        state = State::SIZE;
      } else if (state == State::SIZE) {
        const std::size_t end = pending.find("\r\n", at);
        if (end == std::string::npos) return pending.size() - at < 16;
        left = std::stoul(pending.substr(at, end - at), nullptr, 16);
        at = end + 2;
        state = left == 0 ? State::DONE : State::DATA;
      } else if (state == State::DATA) {
        const std::size_t take = std::min(left, pending.size() - at);
        data.append(pending, at, take);
        at += take;
        left -= take;
        if (left > 0) return true;
        state = State::CRLF;
      } else if (state == State::CRLF) {
        if (pending.size() - at < 2) return true;
        if (pending.compare(at, 2, "\r\n") != 0) return false;
        at += 2;
        state = State::SIZE;
      } else {
        return true;
      }
    }
  }
  bool done() const { return state == State::DONE; }

private:
  enum class State { HEAD, SIZE, DATA, CRLF, DONE };
  State state = State::HEAD;
  std::string pending;
  std::size_t at = 0;  // in pending, what is not yet taken
  std::size_t left = 0;
};

// One stream and what its receiver has taken.
struct Row {
  const GroupCase* group = nullptr;
  std::uint64_t tail = 0;
  bool loop = false;
  Unit unit = Unit::DATAGRAM;
  std::string playlist;
  std::string expected;  // a pass of the playlist's data
  std::unique_ptr<TestSupport::UdpReceiver> receiver;
  int fd = -1;  // HTTP
  ChunkedBody body;
  bool framing_error = false;
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // received, and what came after the while
  std::uint64_t mismatches = 0;  // pieces of what came that differ from what should have
  std::uint32_t dropped = 0;     // datagrams the kernel dropped for want of room in the receiver
  double first = 0;              // the kernel's stamp of the first arrival
  bool started = false;
  bool finished = false;  // a playlist of two items, all of it in

  std::string name() const {
    return std::string(group->name) + ", tail " + std::to_string(tail) + (loop ? ", looped, " : ", two items, ") +
           unit_name(unit);
  }
  // What came at `arrived` (the kernel's stamp); `dropped_before`: the
  // datagrams the kernel had dropped before it, which leave the bytes after
  // them without their place, so nothing more is compared.
  void take(const std::string& data, double arrived, std::uint32_t dropped_before = 0) {
    if (data.empty() || (loop && done())) return;
    total += data.size();
    if (!started) {
      started = true;
      first = arrived;
    }
    dropped = std::max(dropped, dropped_before);
    if (dropped > 0) return;
    if (loop && arrived - first >= WATCHED) {
      seconds = WATCHED;
      return;
    }
    last = arrived;
    for (std::size_t k = 0; k < data.size();) {
      const std::uint64_t at = loop ? received % expected.size() : received;
      if (at >= expected.size()) {
        ++mismatches;
        received += data.size() - k;
        break;
      }
      const std::size_t n = std::min<std::size_t>(data.size() - k, expected.size() - at);
      if (expected.compare(at, n, data, k, n) != 0) ++mismatches;
      received += n;
      k += n;
    }
    if (!loop && received >= expected.size()) finished = unit != Unit::HTTP || body.done();
  }
  // Seconds from the first arrival to the last taken.
  double watched() const { return started ? last - first : 0; }
  // A looped item is watched until something comes after the while
  // (`seconds` then holds how long, and `received` what came in it) and
  // it has gone on past its item's end.
  bool done() const { return loop ? seconds > 0 && total > expected.size() : finished; }
  double seconds = 0;
  double last = 0;
};

class ItemEndsSorvend : public ::testing::Test {
protected:
  void TearDown() override {
    for (Row& row : rows)
      if (row.fd >= 0) ::close(row.fd);
  }

  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
  std::vector<Row> rows;
};

TEST_F(ItemEndsSorvend, EveryItemEndGoesOutAndTheStreamGoesOn) {
  const std::string source = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 36);
  ASSERT_FALSE(source.empty());
  const std::string data = TestSupport::read_file(source);
  const std::string second = data.substr(0, 100000);
  const TestSupport::TempDir& dir = sorvend.dir();
  dir.write("second.ts", second);

  std::string groups, outputs, assets, playlists, streams, controllers;
  std::vector<int> http_ports;
  int rooms_short = 0;  // receivers given less room than asked for (the test not run as root)
  const auto to_hold = [](const Row& row) {
    return row.loop ? HELD * row.group->rate / 8 : static_cast<double>(row.expected.size());
  };
  for (const GroupCase& g : GROUPS) {
    const std::string id = g.name;
    const std::string buffer =
        g.size ? "<buffer size='" + std::to_string(g.size) + "' count='" + std::to_string(g.count) + "'/>" : "";
    // Single packets at 2 Mbit/s are over 13 units per 10 ms cycle.
    groups += "<group id='" + id + "'><burst length='64'/>" + buffer + "</group>";
    const std::string in_group = "<group id='" + id + "'/>";
    outputs += "<udp id='datagrams-" + id + "'>" + in_group + "</udp>";
    outputs += "<udp id='packets-" + id + "'>" + in_group + "<packet size='188'/></udp>";
    outputs += "<tcp id='http-" + id + "'>" + in_group + "<filters><http-chunked/></filters></tcp>";
    http_ports.push_back(TestSupport::free_port(SOCK_STREAM));
    controllers += "<http id='http-" + id + "'><server address='127.0.0.1' port='" + std::to_string(http_ports.back()) +
                   "'/><stream output='http-" + id + "'/></http>";
    const std::uint64_t buffer_size = g.size ? static_cast<std::uint64_t>(g.size) : 4194304;
    for (const std::uint64_t tail : TAILS) {
      const std::string asset = id + "-" + std::to_string(tail);
      const std::string item = data.substr(0, buffer_size + tail);
      ASSERT_EQ(item.size(), buffer_size + tail);
      dir.write(asset + ".ts", item);
      const std::string rate = "' rate='" + std::to_string(g.rate) + "'/>";
      assets += "<asset id='" + asset + "' file='" + asset + ".ts" + rate;
      assets += "<asset id='" + asset + "-second' file='second.ts" + rate;
      playlists += "<playlist id='loop-" + asset + "' loop='yes'><content>" + asset + "</content></playlist>";
      playlists += "<playlist id='two-" + asset + "'><content>" + asset + "</content><content>" + asset +
                   "-second</content></playlist>";
      for (const bool loop : {true, false}) {
        for (const Unit unit : UNITS) {
          Row row;
          row.group = &g;
          row.tail = tail;
          row.loop = loop;
          row.unit = unit;
          row.playlist = (loop ? "loop-" : "two-") + asset;
          row.expected = loop ? item : item + second;
          if (unit != Unit::HTTP) {
            const int room = TestSupport::UdpReceiver::room_for(to_hold(row), unit == Unit::PACKET ? 188 : 1316);
            row.receiver = std::make_unique<TestSupport::UdpReceiver>(room);
            rooms_short += row.receiver->room() < room;
            streams += "<stream id='" + unit_name(unit) + "-" + row.playlist + "' content='" + row.playlist +
                       "' output='" + unit_name(unit) + "-" + id + "'><destination address='127.0.0.1' port='" +
                       std::to_string(row.receiver->port()) + "'/></stream>";
          }
          rows.push_back(std::move(row));
        }
      }
    }
  }
  std::vector<int> sockets;
  for (const Row& row : rows)
    if (row.receiver) sockets.push_back(row.receiver->socket.fd);
  TestSupport::SocketDrain drain(sockets);
  dir.write("directory.xml",
            "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  dir.write("streams.xml", "<streams>" + streams + "</streams>");
  // sorvend, which inherits it, and this thread go at real-time priority
  // where the test may give them that (as root): a busy machine held
  // sorvend's main thread back for seconds, and the streams of two
  // buffers, which wait for it at each, fell to half their rate; and with
  // sorvend ahead of it, this thread, at normal priority under
  // ThreadSanitizer, took in 4 s of the streams in 90 s.
  const TestSupport::RealTimeChildren priority;
  const bool timed = priority.taken();
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups>" + groups + "</groups>\n  <inputs><file/></inputs>\n  <outputs>" + outputs + "</outputs>\n" +
      "  <directory><config-files><search directory='" + dir / "" +
      "' pattern='directory.xml'/></config-files></directory>\n" + "  <controllers>" + controllers +
      "<permanent><search directory='" + dir / "" + "' pattern='streams.xml'/></permanent></controllers>\n"));
  if (!timed) std::cout << "Real-time priority refused: the looped items' rates are printed, not checked\n";
  // The directory is read just before the main loop, which the HTTP
  // requests need.
  ASSERT_TRUE(sorvend.wait_for("Server dynamic state configured", 60)) << sorvend.log();

  for (Row& row : rows) {
    if (row.unit != Unit::HTTP) continue;
    const int port = http_ports[static_cast<std::size_t>(row.group - GROUPS)];
    row.fd = TestSupport::connect_from(1, port);
    ASSERT_GE(row.fd, 0);
    TestSupport::stamp_arrivals(row.fd);
    // Room for what the receivers' kernel must hold while the test is held
    // back: a full connection would hold the stream back in turn.
    const int room = static_cast<int>(to_hold(row));
    if (::setsockopt(row.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) ++rooms_short;
    const std::string request = "GET /" + row.playlist + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(row.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }

  if (rooms_short > 0)
    std::cout << rooms_short
              << " receivers were given less room than asked for: the test, held back, may lose "
                 "datagrams\n";
  // The streams run in real time; a playlist of two items takes what its
  // bytes take at its rate. A row done is still emptied, of what no longer
  // counts.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  for (bool waiting = true; waiting && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = false;
    std::size_t drained = 0;
    for (Row& row : rows) {
      waiting |= !row.done() && !row.framing_error && row.dropped == 0;
      if (row.receiver) {
        for (const auto& datagram : drain.take(drained++)) row.take(datagram.data, datagram.arrived, datagram.dropped);
        continue;
      }
      while (!row.framing_error) {
        const auto got = TestSupport::take_stamped(row.fd);
        if (got.data.empty()) {
          char probe;
          if (::recv(row.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0) row.framing_error = !row.body.done();
          break;
        }
        std::string payload;
        if (!row.body.feed(got.data.data(), got.data.size(), payload)) row.framing_error = true;
        row.take(payload, got.arrived);
        if (!row.loop && row.body.done()) row.finished = true;
      }
    }
  }
  sorvend.stop();
  std::cout << sorvend.count("has sent nothing for") << " streams said they had sent nothing for 2 s\n";

  double least = 1e9;  // of the looped items' bytes against their rate's
  for (const Row& row : rows)
    if (row.loop && row.seconds > 0)
      least = std::min(least, static_cast<double>(row.received) * 8 / row.group->rate / row.seconds);
  std::cout << "The looped items sent at least " << least << " of their rate's bytes over " << WATCHED << " s\n";
  for (Row& row : rows) {
    SCOPED_TRACE(row.name());
    EXPECT_FALSE(row.framing_error);
    EXPECT_EQ(row.dropped, 0u) << "datagrams the receiver's kernel dropped for want of room: nothing after them is "
                                  "compared";
    EXPECT_EQ(row.mismatches, 0u);
    if (row.loop) {
      EXPECT_GT(row.seconds, 0) << "watched for " << row.watched() << " s only";
      EXPECT_GT(row.total, row.expected.size()) << "the stream stopped at its item's end";
      const double due = (row.seconds - SLACK) * row.group->rate / 8;
      if (timed) {
        EXPECT_GE(static_cast<double>(row.received), due) << "over " << row.seconds << " s";
      }
    } else {
      EXPECT_TRUE(row.finished);
      EXPECT_EQ(row.received, row.expected.size());
    }
  }
  if (HasFailure()) std::cout << "sorvend's log:\n" << sorvend.log();
  // What ran is checked above; the run's summary must not count the rates
  // as checked.
  if (!timed) GTEST_SKIP() << "real-time priority refused: the looped items' rates were printed, not checked";
}

}  // namespace
}  // namespace ItemEnds
