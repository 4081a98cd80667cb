// Every shape of RTSP PLAY against a real sorvend, on every kind of asset:
// each answer's status, Range and Scale against what follows it on the
// session (the first and last PCR of the media, their pace by the receiver's
// arrival clock, an announcement of the end or none). A refused PLAY is
// followed by nothing for a while, and the next PLAY of the session plays
// from where the stream stood. A row may instead ask for the play in a
// SETUP, to a controller that plays at once: a refusal answers no session,
// and the one it would have named is gone. One sorvend per kind of asset,
// its rows played side by side, each on a session of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/http_fixture.h"
#include "media/index2/block.h"
#include "media/index2/reader.h"
#include "support/command.h"
#include "support/loopback_connect.h"
#include "support/raw_client.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

// Named: the test sources are compiled several to a unit.
namespace PlayAnswersTest {
namespace {

using TestSupport::RawClient;
using Clock = std::chrono::steady_clock;

constexpr int asset_seconds = 6;
constexpr double configured_end = 3;
constexpr double answer_tolerance = 0.06;   // an answered NPT against the one expected
constexpr double pcr_tolerance = 0.15;      // media's first and last PCR against the answer
constexpr double trick_tolerance = 0.15;    // a trick picture's PCR, on the index's clock, against its NPT
constexpr double quiet_seconds = 1.5;       // with nothing after a refusal or a pause, or after the end
constexpr double access_point_step = 0.48;  // between the clip's access points
// How far the media may run ahead of their pace, counted from the PLAY
// sent: what the server sends at once to fill the receiver.
constexpr double head_start = 0.6;
// How much slower than their pace the media may come, over a run of at
// least a second: a late receiver only makes them look faster.
constexpr double slowest_pace = 0.6;

// How the media after an answer end.
enum class Ends {
  None,       // none follow
  Open,       // they run on past the time read
  Held,       // they reach the answered end and stop there, unannounced
  Announced,  // they reach the answered end, which is announced
};

// What a row expects. NPTs in the Range are compared as numbers. After a
// first PLAY and with no Range, the answered start is where that play had
// got to, which the row cannot know: it is checked against what that play
// sent and how long it ran.
struct Row {
  const char* name;
  const char* before;   // a PLAY played for a second first; "" none
  const char* headers;  // of the PLAY answered
  int code;
  const char* range;  // answered: "npt=A-B", or "npt=A-" with no end; "" when refused
  const char* scale;  // answered; "" none
  double pace;        // of the media that follow, in seconds of the asset a second; 0: none follow
  Ends ends;
  bool at_setup = false;  // the headers go with a SETUP that plays at once, not a PLAY
};

struct Kind {
  const char* name;
  const char* asset;
  const char* indexer;  // tsindexer's options; nullptr: no index
  bool end;             // configured to end at configured_end
  bool loop;            // a playlist that loops the asset
  std::vector<Row> rows;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// A PCR of the media, in seconds, and when it came: seconds after the PLAY
// was sent.
struct Stamp {
  double pcr, at;
};

// What a session saw after one PLAY.
struct Seen {
  int code = 0;
  std::string range, scale;
  Clock::time_point sent;  // the PLAY
  double answered_at = 0;  // seconds after the PLAY was sent
  std::size_t bytes = 0;   // of media after the answer
  std::vector<Stamp> stamps;
  // The last PCR of the media that came after the PLAY was sent but before
  // its answer; pcr < 0 when none did.
  Stamp unanswered{-1, 0};
  bool announced = false;  // the end was announced after the answer
  std::string log;         // what went wrong in the session itself
  std::string session;     // the Session header of an answered SETUP
  std::string transport;   // and its Transport header
};

// The two NPTs of a Range answer "npt=A-B"; B is -1 when there is none.
std::pair<double, double> range_npts(const std::string& range) {
  if (range.rfind("npt=", 0) != 0) return {-1, -1};
  const std::size_t dash = range.find('-', 5);
  if (dash == std::string::npos) return {-1, -1};
  const std::string end = range.substr(dash + 1);
  return {std::atof(range.c_str() + 4), end.empty() ? -1.0 : std::atof(end.c_str())};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One RTSP session on the server, its media interleaved on the connection.
class Session {
public:
  // Media are stamped with the kernel's arrival of the read that completed
  // them: a reader the machine holds back moves no stamp.
  Session(int port, std::string url_) : client(port), url(std::move(url_)) { TestSupport::stamp_arrivals(client.fd); }

  bool setup() {
    const auto reply = client.request("SETUP " + url +
                                      " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    session = reply.headers.get("session");
    return reply.code == 200 && !session.empty();
  }
  void play(int cseq, const std::string& headers) {
    answered = false;
    cseq_wanted = cseq;
    sent = Clock::now();
    client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + session + "\r\n" +
                headers + "\r\n");
  }
  void teardown() { client.send("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 99\r\nSession: " + session + "\r\n\r\n"); }
  // A SETUP that plays at once, and the answer of a PLAY of the session it
  // named, or of `stream_id` when it named none, into `next`.
  void setup_playing(const std::string& headers, Seen& seen, const std::function<std::string()>& stream_id,
                     Seen& next) {
    auto reply =
        client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" +
                       headers + "\r\n");
    seen.code = reply.code;
    seen.range = reply.headers.get("range");
    seen.session = reply.headers.get("session");
    seen.transport = reply.headers.get("transport");
    session = seen.session.empty() ? stream_id() : seen.session.substr(0, seen.session.find(';'));
    if (session.empty()) {
      next.log += "no stream to name; ";
      return;
    }
    reply = client.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n");
    next.code = reply.code;
  }

  // Reads what follows the PLAY sent last into `seen`: until `seconds`
  // after its answer, an announcement, or `done` says it has seen enough
  // (given the seconds since the PLAY was sent).
  void read(Seen& seen, double seconds, const std::function<bool(const Seen&, double)>& done = nullptr) {
    seen.sent = sent;
    for (;;) {
      if (answered &&
          (seconds_since(answer_time) >= seconds || seen.announced || (done && done(seen, seconds_since(sent)))))
        return;
      if (!answered && seconds_since(sent) > 10) {
        seen.log += "no answer to the PLAY; ";
        return;
      }
      if (take_message(seen)) continue;
      pollfd readable{client.fd, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      const auto got = TestSupport::take_stamped(client.fd);
      if (got.data.empty()) {
        if (got.timed_out) continue;
        seen.log += "connection closed; ";
        return;
      }
      client.pending += got.data;
      arrived = got.arrived > 0 ? TestSupport::steady_arrival(got.arrived)
                                : std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    }
  }

private:
  // Takes the first whole message received, if there is one: interleaved
  // media are stamped with their arrival as they are taken.
  bool take_message(Seen& seen) {
    if (client.pending.size() >= 4 && client.pending[0] == '$') {
      const std::size_t length =
          static_cast<std::uint8_t>(client.pending[2]) << 8 | static_cast<std::uint8_t>(client.pending[3]);
      if (client.pending.size() < 4 + length) return false;
      const double at = arrived - std::chrono::duration<double>(sent.time_since_epoch()).count();
      for (const auto& pcr : TestSupport::inspect_ts(client.pending.substr(4, length)).pcrs) {
        if (answered)
          seen.stamps.push_back({pcr.seconds, at});
        else
          seen.unanswered = {pcr.seconds, at};
      }
      if (answered) seen.bytes += length;
      client.pending.erase(0, 4 + length);
      return true;
    }
    const std::size_t head_end = client.pending.find("\r\n\r\n");
    if (client.pending.empty() || head_end == std::string::npos) return false;
    const std::string head = client.pending.substr(0, head_end + 4);
    client.pending.erase(0, head_end + 4);
    if (head.rfind("ANNOUNCE ", 0) == 0) {
      if (answered) seen.announced = true;
    } else if (head.find("CSeq: " + std::to_string(cseq_wanted) + "\r\n") != std::string::npos) {
      const HTTPTest::Head parsed = HTTPTest::parse_head(head);
      seen.code = parsed.code;
      seen.range = parsed.get("Range");
      seen.scale = parsed.get("Scale");
      answered = true;
      answer_time = Clock::now();
      seen.answered_at = seconds_since(sent);
    }
    return true;
  }

  RawClient client;
  std::string url;
  std::string session;
  int cseq_wanted = 0;
  bool answered = false;
  Clock::time_point sent, answer_time;
  double arrived = 0;  // of the last read, seconds of the steady clock
};

class PlayShapes : public ::testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    const Kind& kind = GetParam();
    const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, asset_seconds);
    ASSERT_FALSE(sample.empty());
    content = TestSupport::read_file(sample);
    const TestSupport::TempDir& dir = server.dir();
    const std::string file = dir.write("clip.ts", content);
    const TestSupport::TsInspection clip = TestSupport::inspect_ts(content);
    ASSERT_GE(clip.pcrs.size(), 2u);
    origin = clip.pcrs.front().seconds;
    clip_seconds = static_cast<double>(content.size()) * 8 / TestSupport::sample_mux_rate;
    if (kind.indexer) {
      std::string out;
      ASSERT_EQ(TestSupport::run_command(
                    std::string(SORVEND_BINARY_DIR) + "/tsindexer " + kind.indexer + " '" + file + "'", out),
                0)
          << out;
      trick_clock = index_clock(file + ".hvi2");
      // A loop's pass lasts the clip's duration by its index's rate.
      Halvern::Index2::Reader reader(file + ".hvi2");
      Halvern::Index2::Block last(reader.get_block_size());
      std::uint64_t at = 0;
      ASSERT_TRUE(reader.read_last_block(last, at));
      pass_seconds = static_cast<double>(content.size()) * last.npt / static_cast<double>(last.offset);
    }
    std::string assets = "<asset id='" + std::string(kind.loop ? "clip" : kind.asset) + "' file='" + file + "' rate='" +
                         std::to_string(TestSupport::sample_mux_rate) + "'" +
                         (kind.end ? " end='" + std::to_string(configured_end) + "'" : "") + "/>";
    std::string playlists;
    if (kind.loop)
      playlists = "<playlists><playlist id='" + std::string(kind.asset) +
                  "' loop='yes'><content>clip</content></playlist></playlists>";
    dir.write("directory.xml", "<directory><assets>" + assets + "</assets>" + playlists + "</directory>\n");
    port = TestSupport::free_port(SOCK_STREAM);
    immediate_port = TestSupport::free_port(SOCK_STREAM);
    server.start(TestSupport::SorvendProcess::foreground_config(
        "  <streams><keepalive timeout='30'/></streams>\n"
        "  <groups><group><threads min='1' max='4'/><buffer size='65536'/></group></groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs><tcp id='interleaved'><filters><rtsp-interleave/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers>\n"
        "    <rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) +
        "' timeout='30'/><sessions><announce header='x-notice' value='2101 End-of-Stream Reached'/></sessions>"
        "<transports><map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports></rtsp>\n"
        "    <rtsp id='immediate'><server address='127.0.0.1' port='" +
        std::to_string(immediate_port) +
        "' timeout='30'/><sessions><play immediate='yes'/></sessions>"
        "<transports><map transport='RTP/AVP/TCP' output='interleaved' score='1'/></transports></rtsp>\n"
        "  </controllers>\n"));
    // The directory is read once the main loop runs.
    ASSERT_TRUE(TestSupport::wait_until(
        [&] {
          const int fd = TestSupport::connect_from(1, port);
          if (fd < 0) return false;
          ::close(fd);
          Session probe(port, url());
          return probe.setup();
        },
        30))
        << server.log();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << std::endl;
    }
  }

  std::string url(int on = 0) const {
    return "rtsp://127.0.0.1:" + std::to_string(on ? on : port) + "/" + GetParam().asset;
  }

  // The id of the stream the controller that plays at once started, from
  // the log ("Stream immediate#1 (<id>) ..."); "" when there is none. A
  // kind has one such row.
  std::string immediate_stream() const {
    const std::string log = server.log();
    const std::size_t at = log.find("Stream immediate#");
    const std::size_t open = log.find('(', at);
    const std::size_t close = log.find(')', open);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return "";
    return log.substr(open + 1, close - open - 1);
  }

  // What a row's session saw: its first play, the PLAY of the row, and
  // after a refusal or a pause the next PLAY of the session.
  struct Played {
    Seen before, row, next;
  };

  Played play_row(const Row& row) {
    Played played;
    if (row.at_setup) {
      Session session(immediate_port, url(immediate_port));
      const auto started = [&] {
        server.wait_for("Stream immediate#", 10);
        return immediate_stream();
      };
      session.setup_playing(row.headers, played.row, started, played.next);
      return played;
    }
    Session session(port, url());
    if (!session.setup()) {
      played.row.log += "SETUP refused; ";
      return played;
    }
    if (*row.before) {
      session.play(2, row.before);
      session.read(played.before, 1.0);
    }
    session.play(3, row.headers);
    const auto [from, to] = range_npts(row.range);
    const double lasts = std::abs(to - from) / std::max(std::abs(row.pace), 0.1) * 2 + 8;
    switch (row.ends) {
      case Ends::None:
        session.read(played.row, quiet_seconds);
        session.play(4, "");
        session.read(played.next, 10, [](const Seen& next, double) {
          return next.stamps.size() >= 2 && next.stamps.back().pcr - next.stamps.front().pcr >= 0.5;
        });
        break;
      case Ends::Open: session.read(played.row, 2.5); break;
      case Ends::Held:
        // Once the media have reached the end, a while more shows that they
        // stop there and that nothing is announced.
        session.read(played.row, lasts, [&, to = to](const Seen& seen, double now) {
          for (const Stamp& stamp : seen.stamps)
            if (std::abs(npt(stamp, true) - to) <= reach_tolerance(row)) return now - stamp.at >= quiet_seconds;
          return false;
        });
        break;
      case Ends::Announced: session.read(played.row, lasts); break;
    }
    session.teardown();
    return played;
  }

  // A stamp's NPT. A trick picture carries the index's clock.
  double npt(const Stamp& stamp, bool trick) const { return stamp.pcr - origin - (trick ? trick_clock : 0); }

  // How near the end the last media of a row come: a trick picture is one
  // of the index's access points, chosen by the time it is sent.
  static double reach_tolerance(const Row& row) {
    return row.pace == 1 ? pcr_tolerance : access_point_step + std::abs(row.pace) * 0.2;
  }

  void check(const Row& row, const Played& played) {
    SCOPED_TRACE(row.name);
    const Seen& seen = played.row;
    EXPECT_EQ(seen.log, "");
    EXPECT_EQ(seen.code, row.code);
    if (row.at_setup) {
      EXPECT_EQ(seen.range, row.range);
      if (row.code != 200) {
        // Refused, it names no session, and none is left under that id.
        EXPECT_EQ(seen.session, "");
        EXPECT_EQ(seen.transport, "");
        EXPECT_EQ(played.next.log, "");
        EXPECT_EQ(played.next.code, 454) << "a PLAY of the stream it started";
      }
      return;
    }
    EXPECT_EQ(seen.scale, row.scale);
    if (row.ends == Ends::None) {
      EXPECT_EQ(seen.bytes, 0u) << "bytes after a " << seen.code;
      EXPECT_FALSE(seen.announced) << "an announcement after a " << seen.code;
      // The stream stands where it stood: at the start.
      const Seen& next = played.next;
      EXPECT_EQ(next.log, "");
      EXPECT_EQ(next.code, 200) << "the next PLAY";
      EXPECT_NEAR(range_npts(next.range).first, 0, answer_tolerance) << "the next PLAY's " << next.range;
      if (next.stamps.empty())
        ADD_FAILURE() << "the next PLAY did not play";
      else
        EXPECT_NEAR(npt(next.stamps.front(), false), 0, pcr_tolerance) << "the next PLAY's first PCR";
      if (row.code != 200) {
        EXPECT_EQ(seen.range, "");
        return;
      }
    }
    const auto [want_from, want_to] = range_npts(row.range);
    const auto [from, to] = range_npts(seen.range);
    EXPECT_NEAR(to, want_to, answer_tolerance) << seen.range;
    // A PLAY without a Range after a first one carries on where that one
    // has got to.
    const bool carries_on = *row.before && std::string(row.headers).find("Range:") == std::string::npos;
    if (carries_on) {
      // It carries on from where the first play had got to: past what that
      // play had sent, within how long it had run.
      const Seen& before = played.before;
      ASSERT_FALSE(before.stamps.empty()) << "the first play sent nothing";
      const double ran = std::chrono::duration<double>(seen.sent - before.sent).count() + seen.answered_at;
      EXPECT_GE(from, npt(before.stamps.back(), false) - head_start) << seen.range;
      EXPECT_LE(from, range_npts(before.range).first + ran + head_start) << seen.range << " after " << ran;
    } else {
      EXPECT_NEAR(from, want_from, answer_tolerance) << seen.range;
    }
    if (row.ends == Ends::None) return;

    const bool trick = row.pace != 1;
    // The NPTs of the media. A loop's next pass carries the clip's clock
    // again; the NPT rises pass after pass.
    struct Point {
      double npt, at;
    };
    std::vector<Point> points;
    double unwrap = 0;
    for (const Stamp& stamp : seen.stamps) {
      double at_npt = npt(stamp, trick) + unwrap;
      if (GetParam().loop && !points.empty() && std::abs(at_npt - points.back().npt) > clip_seconds / 2) {
        const double step = at_npt < points.back().npt ? clip_seconds : -clip_seconds;
        unwrap += step;
        at_npt += step;
      }
      points.push_back({at_npt, stamp.at});
    }
    ASSERT_GE(points.size(), 2u) << seen.bytes << " bytes";
    // After a first PLAY, what it had read up to its next access point goes
    // out before the seek.
    std::size_t cut = 0;
    if (*row.before && !trick)
      for (std::size_t k = 1; k < points.size() && cut == 0; ++k)
        if (std::abs(points[k].npt - points[k - 1].npt) > 0.3) cut = k;
    const Point first = points[cut];
    const auto [low, high] = std::minmax_element(points.begin() + static_cast<std::ptrdiff_t>(cut), points.end(),
                                                 [](const Point& a, const Point& b) { return a.npt < b.npt; });
    const Point last = row.pace > 0 ? *high : *low;
    const double tolerance = trick ? trick_tolerance : pcr_tolerance;
    const double in_clip = GetParam().loop ? std::fmod(from, pass_seconds) : from;
    if (carries_on && seen.unanswered.pcr >= 0) {
      // The media run on while the answer is made, and a busy machine may
      // send any amount of them between the NPT answered and the answer:
      // they come before it. What follows it begins no sooner than that
      // NPT, and goes on from what came before it.
      EXPECT_GE(first.npt, in_clip - tolerance) << "first PCR against " << seen.range;
      EXPECT_LE(first.npt, npt(seen.unanswered, trick) + tolerance)
          << "first PCR against the last before the answer to " << seen.range;
    } else {
      EXPECT_NEAR(first.npt, in_clip, tolerance) << "first PCR against " << seen.range;
    }
    if (row.ends == Ends::Held || row.ends == Ends::Announced) {
      EXPECT_NEAR(last.npt, to, reach_tolerance(row)) << "last PCR against " << seen.range;
    }
    EXPECT_EQ(seen.announced, row.ends == Ends::Announced);
    // Nothing goes past the answered end, whichever way the media run.
    if (to >= 0 && !GetParam().loop) {
      if (row.pace > 0)
        EXPECT_LE(high->npt, to + tolerance) << "media past " << seen.range;
      else
        EXPECT_GE(low->npt, to - tolerance) << "media past " << seen.range;
    }
    // The pace by the receiver's clock: never ahead of it, counted from the
    // PLAY sent, and not far behind it over the whole run.
    const double pace = std::abs(row.pace);
    const double run = std::abs(last.npt - first.npt);
    ASSERT_GE(run, 1.0) << "s of media";
    double ahead = -1e9;
    for (auto point = points.begin() + static_cast<std::ptrdiff_t>(cut); point != points.end(); ++point)
      ahead = std::max(ahead, std::abs(point->npt - first.npt) / pace - point->at);
    EXPECT_LE(ahead, head_start) << "s ahead of a pace of " << pace;
    const double took = last.at - first.at;
    EXPECT_GE(run / took, pace * slowest_pace) << run << " s of media in " << took << " s";
    std::cerr << row.name << ": " << seen.code << " " << seen.range << " scale " << seen.scale << ", media "
              << first.npt << " to " << last.npt << " in " << took << " s (" << run / took << "/s), " << ahead
              << " s ahead" << (seen.announced ? ", announced" : "") << std::endl;
    if (trick && HasFailure()) {
      // The pictures, once each, with when they came.
      double shown = -1;
      for (const Point& p : points)
        if (std::abs(p.npt - shown) > 0.01) std::cerr << "  " << (shown = p.npt) << " at " << p.at << std::endl;
    }
  }

  // How far the clock of the index's trick pictures lies from the file's
  // at the same NPT: that of the first picture's PES start packet.
  double index_clock(const std::string& index) const {
    Halvern::Index2::Reader reader(index);
    Halvern::Index2::Block block(reader.get_block_size());
    for (bool more = reader.read_block(reader.get_block_size(), block); more; more = reader.read_block(0, block)) {
      if (!(block.flags & Halvern::Index2::Block::FLAG_PES_START) || block.data.size() < 188) continue;
      const TestSupport::TsInspection packet = TestSupport::inspect_ts(block.data.substr(0, 188));
      if (!packet.pcrs.empty()) return packet.pcrs.front().seconds - origin - block.npt;
    }
    return 0;
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::string content;
  double origin = 0;        // the clip's first PCR
  double clip_seconds = 0;  // its length at its rate
  double trick_clock = 0;   // see index_clock
  double pass_seconds = 0;  // of a loop
  int port = 0;
  int immediate_port = 0;  // of the controller that plays at SETUP
};

TEST_P(PlayShapes, AnswersDescribeWhatFollows) {
  const std::vector<Row>& rows = GetParam().rows;
  std::vector<Played> played(rows.size());
  std::vector<std::thread> sessions;
  for (std::size_t k = 0; k < rows.size(); ++k) sessions.emplace_back([&, k] { played[k] = play_row(rows[k]); });
  for (std::thread& t : sessions) t.join();
  for (std::size_t k = 0; k < rows.size(); ++k) check(rows[k], played[k]);
}

// Shapes every kind is played with.
const char* const INSIDE = "Range: npt=1-3\r\n";
const char* const PAST = "Range: npt=100-\r\n";
const char* const REVERSED = "Range: npt=4-2\r\n";
const char* const EMPTY = "Range: npt=2-2\r\n";

INSTANTIATE_TEST_SUITE_P(
    EveryKind, PlayShapes,
    ::testing::Values(
        Kind{"WithoutIndex",
             "plain",
             nullptr,
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1-3", "", 1, Ends::Announced},
                 Row{"Before", "Range: npt=4-\r\n", "Range: npt=1-2.5\r\n", 200, "npt=1-2.5", "", 1, Ends::Announced},
                 Row{"Past", "", PAST, 457, "", "", 0, Ends::None},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, Ends::None},
                 Row{"Empty", "", EMPTY, 457, "", "", 0, Ends::None},
                 Row{"ScaleOne", "", "Range: npt=3.5-\r\nScale: 1\r\n", 200, "npt=3.5-6", "1", 1, Ends::Announced},
                 Row{"ScaleTwoNotTaken", "", "Range: npt=4-\r\nScale: 2\r\n", 200, "npt=4-6", "1", 1, Ends::Announced},
                 Row{"ScaleFourNotTakenLater", "Range: npt=3-\r\n", "Scale: 4\r\n", 200, "npt=4-6", "1", 1,
                     Ends::Announced},
                 Row{"RewindNotTaken", "", "Range: npt=4-\r\nScale: -2\r\n", 200, "npt=4-6", "1", 1, Ends::Announced},
                 Row{"RewindRangeNotTaken", "", "Range: npt=4-0\r\nScale: -2\r\n", 457, "", "", 0, Ends::None},
                 Row{"Slow", "", "Range: npt=4-\r\nScale: 0.5\r\n", 200, "npt=4-6", "1", 1, Ends::Announced},
                 Row{"NotANumber", "", "Scale: fast\r\n", 200, "npt=0-6", "0", 0, Ends::None},
                 Row{"SetupPast", "", PAST, 457, "", "", 0, Ends::None, true},
             }},
        Kind{
            "DefaultIndex",
            "indexed",
            "",
            false,
            false,
            {
                Row{"Inside", "", INSIDE, 200, "npt=1.436-3.355", "", 1, Ends::Announced},
                Row{"Before", "Range: npt=4-\r\n", "Range: npt=1-2.5\r\n", 200, "npt=1.436-2.875", "", 1,
                    Ends::Announced},
                Row{"Past", "", PAST, 457, "", "", 0, Ends::None},
                Row{"Reversed", "", REVERSED, 457, "", "", 0, Ends::None},
                Row{"Empty", "", EMPTY, 457, "", "", 0, Ends::None},
                Row{"ScaleOne", "", "Range: npt=3.5-\r\nScale: 1\r\n", 200, "npt=3.836-5.963", "1", 1, Ends::Announced},
                Row{"ScaleTwo", "", "Range: npt=1-\r\nScale: 2\r\n", 200, "npt=1.436-5.963", "2", 2, Ends::Held},
                Row{"ScaleFour", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-5.963", "4", 4, Ends::Held},
                Row{"Rewind", "", "Range: npt=5-\r\nScale: -2\r\n", 200, "npt=4.796-0", "-2", -2, Ends::Held},
                Row{"RewindRange", "", "Range: npt=5-0\r\nScale: -2\r\n", 200, "npt=4.796-0", "-2", -2, Ends::Held},
                Row{"RewindRangeRunningUp", "", "Range: npt=1-4\r\nScale: -2\r\n", 457, "", "", 0, Ends::None},
                Row{"RewindWithNothingBefore", "", "Scale: -1\r\n", 457, "", "", 0, Ends::None},
                Row{"Slow", "", "Range: npt=4-\r\nScale: 0.5\r\n", 200, "npt=4.316-5.963", "1", 1, Ends::Announced},
                Row{"SlowLater", "Range: npt=3-\r\n", "Scale: 0.5\r\n", 200, "npt=4.3-5.963", "1", 1, Ends::Announced},
                Row{"NotANumber", "", "Scale: fast\r\n", 200, "npt=0-5.963", "0", 0, Ends::None},
            }},
        Kind{"PcrOnlyIndex",
             "pcr",
             "-S",
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1-3", "", 1, Ends::Announced},
                 Row{"Past", "", PAST, 457, "", "", 0, Ends::None},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, Ends::None},
                 Row{"ScaleFourNotTaken", "", "Range: npt=4-\r\nScale: 4\r\n", 200, "npt=4-5.963", "1", 1,
                     Ends::Announced},
                 Row{"ScaleTwoNotTakenLater", "Range: npt=3-\r\n", "Scale: 2\r\n", 200, "npt=4-5.963", "1", 1,
                     Ends::Announced},
                 Row{"RewindNotTaken", "", "Range: npt=4-\r\nScale: -2\r\n", 200, "npt=4-5.963", "1", 1,
                     Ends::Announced},
             }},
        Kind{"SeekOnlyIndex",
             "seek",
             "-s",
             false,
             false,
             {
                 Row{"Inside", "", INSIDE, 200, "npt=1.436-3.355", "", 1, Ends::Announced},
                 Row{"Past", "", PAST, 457, "", "", 0, Ends::None},
                 Row{"ScaleFour", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-5.963", "4", 4, Ends::Held},
                 Row{"Rewind", "", "Range: npt=5-\r\nScale: -2\r\n", 200, "npt=4.796-0", "-2", -2, Ends::Held},
             }},
        Kind{"IndexedWithAnEnd",
             "indexed-end",
             "",
             true,
             false,
             {
                 Row{"Within", "", "Range: npt=1-\r\n", 200, "npt=1.436-3.355", "", 1, Ends::Announced},
                 Row{"PastTheEnd", "", "Range: npt=0.5-5\r\n", 200, "npt=0.956-3.355", "", 1, Ends::Announced},
                 Row{"StartingPastTheEnd", "", "Range: npt=4-\r\n", 457, "", "", 0, Ends::None},
                 Row{"StartingOnTheEnd", "", "Range: npt=2.9-\r\n", 457, "", "", 0, Ends::None},
                 Row{"ScaleTwo", "", "Range: npt=0-\r\nScale: 2\r\n", 200, "npt=0-3.355", "2", 2, Ends::Held},
             }},
        Kind{"UnindexedWithAnEnd",
             "plain-end",
             nullptr,
             true,
             false,
             {
                 Row{"Within", "", "Range: npt=1-\r\n", 200, "npt=1-3", "", 1, Ends::Announced},
                 Row{"PastTheEnd", "", "Range: npt=0.5-5\r\n", 200, "npt=0.5-3", "", 1, Ends::Announced},
                 Row{"StartingPastTheEnd", "", "Range: npt=4-\r\n", 457, "", "", 0, Ends::None},
             }},
        Kind{"LoopingPlaylist",
             "looped",
             "",
             false,
             true,
             {
                 Row{"FarStart", "", PAST, 200, "npt=100.196-", "", 1, Ends::Open},
                 Row{"Inside", "", INSIDE, 200, "npt=1.436-3.355", "", 1, Ends::Announced},
                 Row{"Reversed", "", REVERSED, 457, "", "", 0, Ends::None},
                 Row{"ScaleFour", "", "Range: npt=0-\r\nScale: 4\r\n", 200, "npt=0-", "4", 4, Ends::Open},
                 Row{"RewindRoundTheLoop", "", "Scale: -2\r\n", 200, "npt=5.755-", "-2", -2, Ends::Open},
             }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace PlayAnswersTest
