// A whole stream on the real media plug-ins: the stream manager plays a
// sample file through the file input and the UDP or TCP output, paced by its
// group's stream thread, and the receiver gets the file byte for byte.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/play_plan.h"
#include "core/stream_manager.h"
#include "core/stream_notification.h"
#include "core/stream_result.h"
#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/fake_io.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/sample_stream.h"
#include "support/tcp_pair.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

// Played eight times faster than the file's own rate, to keep the test short.
constexpr int PLAY_RATE = 8 * TestSupport::sample_mux_rate;
// The TCP output's ways of sending a cycle: gathered through the stream
// thread's ring, gathered and written at once, and unit by unit.
const char* const TCP_BATCH_MODES[] = {"", "<batch ring='no'/>", "<batch mode='off'/>"};

// The configuration with the given output settings (children of the
// output element, "udp" or "tcp").
std::string config(const std::string& output_settings = "", int buffers = 2, const std::string& output = "udp") {
  return R"(<sorvend>
  <groups><group id="live"><buffer size="65536" count=")" +
         std::to_string(buffers) + R"("/></group></groups>
  <inputs><file/></inputs>
  <outputs><)" +
         output + R"( id="u"><group id="live"/>)" + output_settings + "</" + output + R"(></outputs>
</sorvend>)";
}

// The body of a chunked HTTP response up to its last chunk, which must be
// there; every chunk at most `largest` bytes.
std::string dechunk(const std::string& raw, size_t largest) {
  std::string body;
  size_t at = 0;
  for (;;) {
    const size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) {
      ADD_FAILURE() << "no last chunk after " << body.size() << " bytes";
      return body;
    }
    const size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    EXPECT_LE(size, largest);
    at = line_end + 2;
    if (size == 0) break;
    if (raw.compare(at + size, 2, "\r\n") != 0) {
      ADD_FAILURE() << "a chunk of " << size << " bytes without its end at " << at;
      return body;
    }
    body.append(raw, at, size);
    at += size + 2;
  }
  EXPECT_EQ(raw.substr(at), "\r\n");
  return body;
}

// How a stream is played: the play requests (stream NPTs, -1 for none)
// made right after the start, and one made once `later_after` bytes have
// come.
struct Plays {
  struct Range {
    double from = -1, to = -1;
  };
  std::vector<Range> first{{}};
  std::size_t later_after = 0;
  std::optional<Range> later;
  int buffers = 2;
  int rate = PLAY_RATE;  // the asset's, in bit/s
  bool checked = false;  // the plays are worked out before they are carried out
};

class StreamRoad : public ::testing::Test {
protected:
  // Plays the file from start_npt and gives what the receiver got, once
  // the stream has ended and `bytes` have come (or a second has passed).
  std::string play(const std::string& path, double start_npt, size_t bytes, const Plays& plays = {});
  // The same, datagram by datagram, through a UDP output with these settings.
  std::vector<std::string> play_datagrams(const std::string& path, double start_npt, size_t bytes,
                                          const std::string& output_settings, const Plays& plays = {});
  // The same as a chunked HTTP body, through a TCP output with these
  // settings, to a client that reads a little at a time: a cycle's writes
  // find the connection full and are taken in parts.
  std::string play_to_slow_reader(const std::string& path, const std::string& output_settings, const Plays& plays = {});
  // Starts the stream to the destination, makes the plays and serves it
  // until it has ended; `received` counts what the receiver has had.
  void serve(TestSupport::FakeHost& host, const Destination& destination, double start_npt, const Plays& plays,
             const std::atomic<size_t>& received);

  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  TestSupport::TempDir dir;
};

std::string StreamRoad::play(const std::string& path, double start_npt, size_t bytes, const Plays& plays) {
  std::string whole;
  for (const std::string& datagram : play_datagrams(path, start_npt, bytes, "", plays)) whole += datagram;
  return whole;
}

std::vector<std::string> StreamRoad::play_datagrams(const std::string& path, double start_npt, size_t bytes,
                                                    const std::string& output_settings, const Plays& plays) {
  TestSupport::FakeHost host(config(output_settings, plays.buffers));
  host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, plays.rate);

  TestSupport::UdpReceiver sink;
  Torvex::Net::UDPSocket& receiver = sink.socket;
  const timeval tick{0, 20000};  // lets the reader see `done` soon
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::vector<std::string> got;  // the reader's until it is joined
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char data[65536];
    while (!done) {
      const ssize_t n = receiver.crecvfrom(data, sizeof data, 0, nullptr);
      if (n >= 0) {
        got.emplace_back(data, static_cast<size_t>(n));
        received += static_cast<size_t>(n);
      }
    }
  });

  serve(host, {receiver.local_endpoint(), -1}, start_npt, plays, received);
  TestSupport::wait_until([&] { return received >= bytes; }, 1);
  done = true;
  reader.join();
  // Whatever came beyond the bytes waited for: all of it was sent before
  // the stream ended.
  char rest[65536];
  for (ssize_t n; (n = receiver.crecvfrom(rest, sizeof rest, MSG_DONTWAIT, nullptr)) >= 0;)
    got.emplace_back(rest, static_cast<size_t>(n));
  // The final empty datagram may come after the reader stopped: never kept.
  while (!got.empty() && got.back().empty()) got.pop_back();
  return got;
}

std::string StreamRoad::play_to_slow_reader(const std::string& path, const std::string& output_settings,
                                            const Plays& plays) {
  TestSupport::FakeHost host(config("<filters><http-chunked/></filters>" + output_settings, plays.buffers, "tcp"));
  host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, plays.rate);
  TestSupport::TCPPair connection;
  const int small = 4096, window = 65536;
  ::setsockopt(connection.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(connection.client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  std::string raw;  // the reader's until it is joined
  std::atomic<size_t> received{0};
  std::atomic<bool> last_chunk{false};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    static constexpr char END[] = "\r\n0\r\n\r\n";
    char data[2048];
    while (!done) {
      pollfd wait{connection.client, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(connection.client, data, sizeof data, 0);
      if (n <= 0) break;
      raw.append(data, static_cast<size_t>(n));
      received += static_cast<size_t>(n);
      if (raw.size() >= 7 && raw.compare(raw.size() - 7, 7, END) == 0) last_chunk = true;
      // Now and then it stops reading for longer than the connection's
      // buffers hold of the stream.
      if (raw.size() / 65536 != (raw.size() - static_cast<size_t>(n)) / 65536)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  serve(host, {Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0), connection.server}, 0, plays, received);
  // The last chunk went out before the stream counted as ended; the reader
  // takes a while to get to it.
  EXPECT_TRUE(TestSupport::wait_until([&] { return last_chunk.load(); }, 10));
  done = true;
  reader.join();
  return dechunk(raw, 1316);
}

void StreamRoad::serve(TestSupport::FakeHost& host, const Destination& destination, double start_npt,
                       const Plays& plays, const std::atomic<size_t>& received) {
  StreamManager manager(host);
  manager.configure_groups();
  StreamRequest request;
  request.asset_id = "sample";
  request.output_id = "u";
  request.destinations = {destination};
  request.start_npt = start_npt;
  StreamResult result;
  EXPECT_TRUE(manager.start_stream(request, result)) << refusal_reason(result.refusal);
  if (destination.fd < 0) {
    EXPECT_NE(result.source.port, 0);  // the UDP output's own port
  }
  const auto play_range = [&](Plays::Range range) {
    PlayRequest asked = unchecked_play(1, range.from, range.to);
    asked.checked = plays.checked;
    EXPECT_EQ(manager.play(result.stream_id, asked).outcome, PlayAnswer::Outcome::PLAYS);
  };
  for (const Plays::Range& range : plays.first) play_range(range);
  bool later_done = !plays.later;
  const bool ended = TestSupport::wait_until(
      [&] {
        if (!later_done && received >= plays.later_after) {
          play_range(*plays.later);
          later_done = true;
        }
        manager.service();
        for (const auto& [type, id] : host.events())
          if (type == StreamNotification::ENDED && id == result.stream_id) return true;
        return false;
      },
      20);
  EXPECT_TRUE(ended);
  manager.stop_stream(result.stream_id);
}

TEST_F(StreamRoad, AStreamPlaysTheFileThroughTheUdpOutput) {
  const std::string path = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(path.empty());
  const std::string expected = TestSupport::read_file(path);
  const std::string got = play(path, 0, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// The payloads of RTP datagrams, after checking that their sequence numbers
// run on by one (the first is random, and so are the time stamps).
std::vector<std::string> rtp_payloads(const std::vector<std::string>& datagrams) {
  std::vector<std::string> payloads;
  unsigned expected = 0;
  for (const std::string& d : datagrams) {
    if (d.size() < 12) {
      ADD_FAILURE() << "a datagram of " << d.size() << " bytes";
      break;
    }
    const unsigned sequence = static_cast<unsigned char>(d[2]) << 8 | static_cast<unsigned char>(d[3]);
    if (!payloads.empty()) {
      EXPECT_EQ(sequence, expected) << "datagram " << payloads.size();
    }
    expected = (sequence + 1) & 0xffff;
    payloads.push_back(d.substr(12));
  }
  return payloads;
}

// Batched sends change the system calls, not what goes on the wire: a paced
// stream captured on loopback is the same datagrams in the same order as
// with one call per datagram, whether the offload sends go through the
// stream thread's io_uring or not. The batch points into the read buffers,
// which the small buffers here have the main thread empty and refill many
// times over; the RTP filter rewrites one header for every datagram.
TEST_F(StreamRoad, BatchedSendsPutTheSameDatagramsOnTheWire) {
  const std::string path = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(path.empty());
  const size_t size = TestSupport::read_file(path).size();
  for (const std::string filters : {"", "<filters><rtp/></filters>"}) {
    const bool rtp = !filters.empty();
    const auto wire = [&](const std::string& batch) {
      const std::vector<std::string> got = play_datagrams(path, 0, size, filters + batch);
      return rtp ? rtp_payloads(got) : got;
    };
    const std::vector<std::string> single = wire("<batch mode='off'/>");
    ASSERT_GT(single.size(), 100u) << filters;
    EXPECT_EQ(single.front().size(), 1316u) << filters;
    for (const char* batch :
         {"<batch mode='segment'/>", "<batch mode='segment' ring='no'/>", "<batch mode='multiple'/>"}) {
      const std::vector<std::string> batched = wire(batch);
      EXPECT_EQ(batched.size(), single.size()) << batch << filters;
      EXPECT_TRUE(batched == single) << batch << filters;
    }
  }
}

// A copy of the sample with an index that has an access point every 20000
// bytes, played at `bytes_per_second` (the sample's own rate does not count).
std::string indexed_copy(TestSupport::TempDir& dir, const std::string& content, double bytes_per_second) {
  const std::string path = dir.write("a.ts", content);
  std::vector<Index2::Block> blocks;
  for (std::uint64_t offset = 0; offset < content.size(); offset += 20000)
    blocks.push_back(Index2::Testing::make_block(0, offset, static_cast<double>(offset) / bytes_per_second,
                                                 Index2::Block::FLAG_NEW_NPT | Index2::Block::FLAG_INTRA));
  blocks.push_back(Index2::Testing::make_block(
      0, content.size(), static_cast<double>(content.size()) / bytes_per_second, Index2::Block::FLAG_NEW_NPT));
  dir.write("a.ts.hvi2", Index2::Testing::build_index(256, blocks));
  return path;
}

TEST_F(StreamRoad, AStreamStartedPartWayBeginsWhereTheIndexSays) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_FALSE(content.empty());
  const std::string path = indexed_copy(dir, content, PLAY_RATE / 8.0);
  const std::string got = play(path, 0.1, content.size() - 100000);
  EXPECT_EQ(got.size(), content.size() - 100000);
  EXPECT_TRUE(got == content.substr(100000));
}

// A seek that the index cannot place (here the blocks between timing
// points are more than the index reader passes looking for the next) goes
// on from an estimate, and
// one Error line says so, whether the play was carried out as asked or
// worked out first: that asks an input of its own where the seek lands.
TEST_F(StreamRoad, ASeekFromAnEstimateSaysSoOnce) {
  const std::string content =
      TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 20));
  ASSERT_FALSE(content.empty());
  const std::uint64_t packets = content.size() / 188;
  const std::string path = dir.write("a.ts", content);
  // A block a packet, a timing point every 100 of them: the seek's first
  // probe lands halfway between two.
  std::vector<Index2::Block> blocks;
  for (std::uint64_t k = 0; k < packets; ++k) {
    const std::uint32_t flags = k % 100 == 0 || k + 1 == packets ? Index2::Block::FLAG_NEW_NPT : 0;
    blocks.push_back(Index2::Testing::make_block(0, k * 188, static_cast<double>(k * 188) / (PLAY_RATE / 8.0), flags));
  }
  dir.write("a.ts.hvi2", Index2::Testing::build_index(256, blocks));
  const std::regex line("Seek to 0.5 in " + std::regex_replace(path, std::regex("[.]"), "\\.") + ": index " +
                        std::regex_replace(path, std::regex("[.]"), "\\.") +
                        "\\.hvi2 gave no offset - estimating offset at ([0-9]+)");
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "as asked");
    TestSupport::LogCapture log;
    Plays plays;
    plays.first = {{0.5, -1}};
    plays.checked = checked;
    // Some 500,000 bytes in, at the index's rate.
    const std::string got = play(path, 0, content.size() - 510000, plays);
    const std::vector<std::string> lines = log.texts(Torvex::Log::ERROR, "Seek to ");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, line)) << lines[0];
    // On from the packet the estimate falls in.
    const std::size_t from = content.size() - got.size();
    EXPECT_EQ(from, std::stoul(match[1]) / 188 * 188);
    EXPECT_TRUE(got == content.substr(from));
  }
}

// A stream starts with its four buffers of 64 KiB full; an end that lies
// in that data stops it there, not where its reads would have stopped.
// With an index an NPT is where the index says (here exactly rate x NPT);
// without one, where the rate puts it, on the packet start at or before.
TEST_F(StreamRoad, APlayEndsWhereItsRangeEndsWhateverIsBuffered) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_GT(content.size(), 320000u);
  using Range = Plays::Range;
  struct Case {
    const char* name;
    std::vector<Range> first;
    std::optional<Range> later;  // once 20000 bytes have come
    int rate;
    std::size_t from, to;  // the bytes of the file that are to come
  };
  const std::size_t all = content.size();
  const Case cases[] = {
      {"inside the first buffer", {{-1, 0.04}}, std::nullopt, PLAY_RATE, 0, 40000},
      {"across buffers", {{-1, 0.14}}, std::nullopt, PLAY_RATE, 0, 140000},
      {"beyond the buffered data", {{-1, 0.3}}, std::nullopt, PLAY_RATE, 0, 300000},
      {"removed again", {{-1, 0.04}, {-1, -1}}, std::nullopt, PLAY_RATE, 0, all},
      {"moved later", {{-1, 0.04}, {-1, 0.2}}, std::nullopt, PLAY_RATE, 0, 200000},
      {"after a seek", {{0.1, 0.2}}, std::nullopt, PLAY_RATE, 100000, 200000},
      // Slower, so that the end is surely ahead of what has been sent.
      {"set while playing", {{}}, Range{-1, 1.6}, 1000000, 0, 200000},
  };
  for (const bool indexed : {true, false}) {
    const auto at = [&](std::size_t offset) { return indexed || offset == all ? offset : offset / 188 * 188; };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ", without an index"));
      TestSupport::TempDir copy;
      Plays plays;
      plays.first = c.first;
      plays.later_after = 20000;
      plays.later = c.later;
      plays.rate = c.rate;
      plays.buffers = 4;
      const std::string path = indexed ? indexed_copy(copy, content, plays.rate / 8.0) : copy.write("a.ts", content);
      const std::size_t from = at(c.from), to = at(c.to);
      const std::string got = play(path, 0, to - from, plays);
      EXPECT_EQ(got.size(), to - from);
      EXPECT_TRUE(got == content.substr(from, to - from));
    }
  }
}

// Through the TCP output, as chunked HTTP, to a client that reads more
// slowly than the stream sends: each cycle's write is taken in parts, the
// read buffers are emptied and refilled many times over, and a seek's hold
// waits while a batch that points into them is still going out. Whether
// the units go out one by one, at the end of each cycle or through the
// stream thread's ring, the client gets the file byte for byte, and after
// a seek the file from where the seek went.
TEST_F(StreamRoad, AStreamReachesASlowReaderWholeThroughTheTcpOutput) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_GT(content.size(), 300000u);
  const std::string path = indexed_copy(dir, content, PLAY_RATE / 8.0);
  for (const char* batch : TCP_BATCH_MODES) {
    SCOPED_TRACE(batch);
    const std::string whole = play_to_slow_reader(path, batch);
    EXPECT_EQ(whole.size(), content.size());
    EXPECT_TRUE(whole == content);

    Plays seeking;
    seeking.later_after = 40000;
    seeking.later = Plays::Range{0.15, -1};
    const std::string got = play_to_slow_reader(path, batch, seeking);
    // The file up to where the seek took hold, then from an access point
    // (every 20000 bytes) to the end.
    bool found = false;
    for (size_t from = 0; from < content.size() && !found; from += 20000) {
      const size_t tail = content.size() - from;
      if (got.size() < tail) continue;
      const size_t cut = got.size() - tail;
      found = cut >= 40000 && got.compare(0, cut, content, 0, cut) == 0 && got.compare(cut, tail, content, from) == 0;
    }
    EXPECT_TRUE(found) << got.size() << " bytes";
  }
}

// Two streams on one stream thread through the TCP output, one to a client
// that has stopped reading and one to a client that reads. With a send
// time-out of an hour, a thread that waited for room on the full
// connection would hold the other stream for that long; the full one is
// skipped instead, and the other stream reaches its client whole. With a
// short time-out, the stalled stream then fails and lets its connection go.
// Starts the sample on the manager's output "u" to the connection and
// plays it; the stream's id.
uint64_t play_on(StreamManager& manager, int fd) {
  StreamRequest request;
  request.asset_id = "sample";
  request.output_id = "u";
  request.destinations = {{Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0), fd}};
  StreamResult result;
  EXPECT_TRUE(manager.start_stream(request, result)) << refusal_reason(result.refusal);
  double speed = 1, from = -1, to = -1;
  EXPECT_TRUE(manager.play_stream(result.stream_id, speed, from, to));
  return result.stream_id;
}

// A connection whose socket buffers hold little, so that a client that
// stops reading soon leaves the stream with what it could not send.
void narrow(TestSupport::TCPPair& pair) {
  const int small = 4096;
  ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// An RTSP reply written under the stream's lock on an interleaved
// connection that is behind (what it was handed ends inside a frame) comes
// after those frames, whole, and the frames go on after it.
TEST_F(StreamRoad, AReplyUnderTheStreamsLockFollowsWholeInterleavedFrames) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_GT(content.size(), 300000u);
  const std::string path = indexed_copy(dir, content, PLAY_RATE / 8.0);
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n";
  for (const char* batch : TCP_BATCH_MODES) {
    SCOPED_TRACE(batch);
    TestSupport::FakeHost host(
        config(std::string("<filters><rtsp-interleave/></filters><send timeout='30'/>") + batch, 2, "tcp"));
    host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, PLAY_RATE);
    TestSupport::TCPPair connection;
    narrow(connection);
    StreamManager manager(host);
    manager.configure_groups();
    const uint64_t id = play_on(manager, connection.server);
    // The client stops reading: the connection fills and the stream keeps
    // what it did not take.
    TestSupport::wait_until(
        [&] {
          manager.service();
          return false;
        },
        0.5);

    std::atomic<bool> replied{false}, read_enough{false};
    std::thread controller([&] {
      manager.lock_stream(id);
      ::send(connection.server, reply.data(), reply.size(), MSG_NOSIGNAL);
      manager.unlock_stream(id);
      replied = true;
    });
    std::string raw;
    std::thread reader([&] {
      char data[65536];
      size_t reply_at = std::string::npos;
      while (reply_at == std::string::npos || raw.size() < reply_at + 100000) {
        pollfd wait{connection.client, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(connection.client, data, sizeof data, 0);
        if (n <= 0) break;
        raw.append(data, static_cast<size_t>(n));
        if (replied && reply_at == std::string::npos) reply_at = raw.size();
      }
      read_enough = true;
    });
    EXPECT_TRUE(TestSupport::wait_until(
        [&] {
          manager.service();
          return read_enough.load();
        },
        60));
    controller.join();
    manager.stop_stream(id);
    ::shutdown(connection.client, SHUT_RDWR);
    reader.join();

    int replies = 0;
    size_t frames = 0, at = 0;
    while (at + 4 <= raw.size()) {
      if (raw[at] == '$') {
        at += 4 + (static_cast<unsigned char>(raw[at + 2]) << 8 | static_cast<unsigned char>(raw[at + 3]));
        ++frames;
      } else if (raw.compare(at, reply.size(), reply) == 0) {
        at += reply.size();
        ++replies;
      } else {
        ADD_FAILURE() << "no frame or reply at byte " << at << " after " << frames << " frames";
        break;
      }
    }
    EXPECT_EQ(replies, 1);
    EXPECT_GT(frames, 10u);
  }
}

// A group of one stream thread, which every stream shares, and a "tcp"
// output "u" of HTTP chunks with these settings.
std::string one_thread_config(const std::string& output_settings) {
  return R"(<sorvend>
  <groups><group id="live"><threads min="1" max="1"/><buffer size="65536" count="2"/></group></groups>
  <inputs><file/></inputs>
  <outputs><tcp id="u"><group id="live"/><filters><http-chunked/></filters>)" +
         output_settings + "</tcp></outputs></sorvend>";
}

// Whether the host has been told of the event for the stream.
bool told(TestSupport::FakeHost& host, StreamNotification::Type type, uint64_t id) {
  for (const auto& [kind, which] : host.events())
    if (kind == type && which == id) return true;
  return false;
}

// The client end of a connection, read on a thread of its own until it
// closes: what came, and whether a chunked body's last chunk has come.
struct ChunkedReader {
  explicit ChunkedReader(int fd_) : fd(fd_) {
    reader = std::thread([this] {
      char data[65536];
      for (ssize_t n; (n = ::recv(fd, data, sizeof data, 0)) > 0;) {
        raw.append(data, static_cast<size_t>(n));
        received += static_cast<size_t>(n);
        if (raw.size() >= 7 && raw.compare(raw.size() - 7, 7, "\r\n0\r\n\r\n") == 0) last_chunk = true;
      }
    });
  }
  ~ChunkedReader() { stop(); }
  ChunkedReader(const ChunkedReader&) = delete;
  ChunkedReader& operator=(const ChunkedReader&) = delete;
  // Ends the connection and the reading; `raw` is whole from here on.
  void stop() {
    if (!reader.joinable()) return;
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
  }

  const int fd;
  std::string raw;
  std::atomic<size_t> received{0};
  std::atomic<bool> last_chunk{false};
  std::thread reader;
};

TEST_F(StreamRoad, AStalledReaderDoesNotHoldUpAnotherStreamOnItsThread) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_GT(content.size(), 300000u);
  const std::string path = indexed_copy(dir, content, PLAY_RATE / 8.0);
  for (const char* batch : TCP_BATCH_MODES) {
    SCOPED_TRACE(batch);
    TestSupport::FakeHost host(one_thread_config(std::string("<send timeout='3600'/>") + batch));
    host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, PLAY_RATE);
    TestSupport::TCPPair stalled, reading;
    const int small = 4096;
    for (int fd : {stalled.server, reading.server}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(stalled.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    StreamManager manager(host);
    manager.configure_groups();
    const uint64_t stalled_id = play_on(manager, stalled.server);
    const uint64_t reading_id = play_on(manager, reading.server);

    ChunkedReader reader(reading.client);
    const auto has_event = [&](StreamNotification::Type type, uint64_t id) {
      manager.service();
      return told(host, type, id);
    };
    EXPECT_TRUE(TestSupport::wait_until([&] { return has_event(StreamNotification::ENDED, reading_id); }, 30));
    EXPECT_TRUE(TestSupport::wait_until([&] { return reader.last_chunk.load(); }, 10));
    manager.stop_stream(reading_id);
    reader.stop();
    EXPECT_TRUE(dechunk(reader.raw, 1316) == content);
    EXPECT_FALSE(has_event(StreamNotification::FAILED, stalled_id));
    manager.stop_stream(stalled_id);
  }

  // The same stalled client with a time-out of a second: its stream fails.
  TestSupport::FakeHost host(config("<filters><http-chunked/></filters><send timeout='1'/>", 2, "tcp"));
  host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, PLAY_RATE);
  TestSupport::TCPPair stalled;
  narrow(stalled);
  StreamManager manager(host);
  manager.configure_groups();
  const uint64_t id = play_on(manager, stalled.server);
  EXPECT_TRUE(TestSupport::wait_until(
      [&] {
        manager.service();
        return told(host, StreamNotification::FAILED, id);
      },
      30));
  manager.stop_stream(id);
}

// Two streams on one stream thread through the TCP output while a
// controller holds the second one's output lock (as it does to write a
// reply on its connection). The thread never waits for that lock: the
// first stream plays on to its end meanwhile, and another controller gets
// the first stream's lock at once (a thread that held it, queued on its
// ring, while it waited for the second one's would keep it until the
// first controller let go: with a controller that takes both, for ever).
// Once the lock is free the second stream goes on where it stood, and
// each client gets its file whole.
TEST_F(StreamRoad, AControllerHoldingOneStreamsLockHoldsUpNoOtherStreamOfItsThread) {
  const std::string content = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_GT(content.size(), 300000u);
  const std::string path = indexed_copy(dir, content, PLAY_RATE / 8.0);
  for (const char* batch : TCP_BATCH_MODES) {
    SCOPED_TRACE(batch);
    TestSupport::FakeHost host(one_thread_config(batch));
    host.assets["sample"] = TestSupport::file_asset(assets.directory, "sample", path, PLAY_RATE);
    TestSupport::TCPPair first_connection, second_connection;
    StreamManager manager(host);
    manager.configure_groups();
    // In this order on the thread: the first stream's output is served first.
    const uint64_t first_id = play_on(manager, first_connection.server);
    const uint64_t second_id = play_on(manager, second_connection.server);
    ChunkedReader first(first_connection.client), second(second_connection.client);
    // The main loop: on a thread of its own, so that this one lets the lock
    // go in the end whatever the stream thread does.
    std::atomic<bool> serving{true};
    std::thread main_loop([&] {
      while (serving) {
        manager.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto ended = [&](uint64_t id) { return told(host, StreamNotification::ENDED, id); };

    manager.lock_stream(second_id);
    EXPECT_TRUE(TestSupport::wait_until([&] { return ended(first_id) || first.received > content.size() / 4; }, 30))
        << first.received << " bytes";
    std::atomic<bool> got_first{false};
    std::thread other_controller([&] {
      manager.lock_stream(first_id);
      got_first = true;
      manager.unlock_stream(first_id);
    });
    EXPECT_TRUE(TestSupport::wait_until([&] { return got_first.load(); }, 10));
    EXPECT_TRUE(TestSupport::wait_until([&] { return ended(first_id) && first.last_chunk; }, 30));
    const size_t held_at = second.received;
    manager.unlock_stream(second_id);
    other_controller.join();
    EXPECT_TRUE(TestSupport::wait_until([&] { return ended(second_id) && second.last_chunk; }, 30));
    EXPECT_LT(held_at, content.size());
    serving = false;
    main_loop.join();

    manager.stop_stream(first_id);
    manager.stop_stream(second_id);
    for (ChunkedReader* reader : {&first, &second}) {
      reader->stop();
      EXPECT_TRUE(dechunk(reader->raw, 1316) == content);
    }
  }
}

}  // namespace
}  // namespace Halvern::Streamer
