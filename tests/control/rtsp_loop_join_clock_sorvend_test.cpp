// Seeks, pauses and changes of speed near the loop points of looping
// playlists, with sorvend as a real process sending each session through
// the shipped udp output's transport-stream filters and then an RTP header,
// over UDP or interleaved on its RTSP connection. Near a loop point the
// next pass is already read ahead, and what it begins with is told to the
// filters; whatever comes between that read and its send, at every jump
// the PCR must go on by the real time between the two packets (by when
// each was due), so the PCR stays one distance from when its packet was
// due. Each RTP stamp says when its unit was due by the pacing, so a row
// measures that distance at every jump itself, and no load moves stamps or
// PCRs; only where the data run on (play goes on after a pause) may it
// change, the PCR then stepping as in the clip. Two bounds tie the due
// times to real time, which no load can cross either: no packet arrives
// before it is due, and none is due before its stretch of the pacing began
// (with its request sent) and the bytes before it in the stretch took
// their time at the clip's rate; and since pacing only ever adds time, the
// PCR moves on from one PCR to the next by at least their bytes' time. How
// far the least arrival minus PCR moved after the join, the figure a
// listener sees, is printed. Every row is a session of the one sorvend,
// all played at once.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/xml/element.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/real_time.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"
#include "support/xml_text.h"

namespace LoopJoinClock {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double SEEK_TO = 1.1;  // seconds into a pass
// What the bounds of the PCR's distance from the pacing allow besides: a
// stream thread's cycle, in which a restarted pacing may begin before the
// old one had its next byte due, and the unit a byte is sent with.
constexpr double CLOCK_SLACK = 0.015;
// How far the pacing rate, the index's, may stray from the clip's PCRs'.
constexpr double RATE_SLACK = 0.0005;
// What the PCR's step from one packet to the next may fall short of their
// bytes' time by, and how far it may stray from the time between their
// due times: rounding.
constexpr double CHAIN_SLACK = 0.001;
constexpr double DUE_SLACK = 0.002;
// Seconds of play before a row's first request at least, and captured
// after its last; the pause's length, and trick play's.
constexpr double BEFORE = 2.0;
constexpr double AFTER = 3.5;
constexpr double PAUSED = 0.5;
// How long after AFTER a row waits for data that do not come.
constexpr double STALL = 30;
constexpr double FAST = 1.0;
// A pause stops the data's clock with it, and the measure starts anew
// where play goes on: so far before a loop point that a window of play
// comes between.
constexpr double PAUSE_LEAD = 1.5;
// A join is the one a row measures after when the data after it runs on
// this long (a trick-play frame runs a GOP's time at speed 2 at most).
constexpr double LONG_STRETCH = 0.4;
// A window of arrivals shorter than this is named beside its figure.
constexpr double WINDOW = 1.0;
constexpr double NONE = std::numeric_limits<double>::infinity();
constexpr long NOWHERE = std::numeric_limits<long>::min();
constexpr std::size_t NOWHERE_PACKET = std::numeric_limits<std::size_t>::max();

double steady_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// ---- The clips ----

// MPEG-2 pictures with AC-3 sound, GOPs of 12 at 25 pictures a second, at a
// constant mux rate, indexed.
struct ClipSpec {
  int seconds;
  int mbit;  // the mux rate, Mbit/s
};
constexpr ClipSpec CLIPS[] = {{2, 3}, {2, 4}, {2, 8}, {6, 3}, {6, 4}, {6, 8}};

struct Clip {
  std::string id;  // its asset's; the playlist that loops it is "loop" + id
  std::string bytes;
  double pass = 0;  // seconds
  double rate = 0;  // bit/s, by its PCRs
  // Where each packet that no filter writes lies in the file, by its
  // place_key; -1 for one met more than once.
  std::unordered_map<std::uint64_t, long> places;
  // Its PCRs, seconds, by packet.
  std::unordered_map<long, double> pcr_at;
};

// A packet's key in Clip::places, a hash of its PID and payload (FNV-1a),
// or 0 for one a filter may write (a PES or table start, an adaptation
// field) or without payload.
std::uint64_t place_key(const std::uint8_t* packet) {
  if ((packet[1] & 0x40) || (packet[3] & 0x20) || !(packet[3] & 0x10)) return 0;
  std::uint64_t hash = 14695981039346656037u;
  const auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211u; };
  mix(packet[1] & 0x1F);
  mix(packet[2]);
  for (int k = 4; k < 188; ++k) mix(packet[k]);
  return hash;
}

// Made once per build directory, copied into `dir` and indexed there; a
// failure of the running test when that goes wrong.
Clip make_clip(const ClipSpec& spec, const TestSupport::TempDir& dir) {
  Clip clip;
  clip.id = "c" + std::to_string(spec.seconds) + "s" + std::to_string(spec.mbit) + "m";
  const std::string made = TestSupport::made_once(
      "loop-join-mpeg2-ac3-" + std::to_string(spec.seconds) + "s-" + std::to_string(spec.mbit) + "M.ts",
      [&](const std::string& path) {
        return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
               "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
               std::to_string(spec.seconds) + " -c:v mpeg2video -g 12 -b:v " + std::to_string(spec.mbit * 600 - 192) +
               "k -c:a ac3 -b:a 192k -muxrate " + std::to_string(spec.mbit * 1000000) + " -f mpegts '" + path + "'";
      });
  if (made.empty()) return clip;
  clip.bytes = TestSupport::read_file(made);
  const std::string file = dir.write(clip.id + ".ts", clip.bytes);
  std::string out;
  EXPECT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q '" + file + "'", out), 0) << out;
  const double rate = spec.mbit * 1e6;
  clip.pass = static_cast<double>(clip.bytes.size()) * 8 / rate;
  const auto pcrs = TestSupport::inspect_ts(clip.bytes).pcrs;
  for (const auto& pcr : pcrs) clip.pcr_at[static_cast<long>(pcr.packet)] = pcr.seconds;
  if (pcrs.size() >= 2)
    clip.rate = static_cast<double>((pcrs.back().packet - pcrs.front().packet) * 188 * 8) /
                (pcrs.back().seconds - pcrs.front().seconds);
  for (long k = 0; k < static_cast<long>(clip.bytes.size() / 188); ++k) {
    const std::uint64_t key = place_key(reinterpret_cast<const std::uint8_t*>(clip.bytes.data()) + k * 188);
    if (key == 0) continue;
    const auto [at, first] = clip.places.emplace(key, k);
    if (!first) at->second = -1;
  }
  return clip;
}

// ---- The rows ----

enum class Action { SEEK, PAUSE, SCALE };
enum class Transport { UDP, INTERLEAVED };

struct Row {
  Action action;
  double lead;  // seconds before a loop point; negative: after it
  std::size_t clip;
  Transport transport;
};

std::string describe(const Row& row) {
  std::ostringstream s;
  s << (row.action == Action::SEEK ? "seek" : row.action == Action::PAUSE ? "pause" : "speed 2") << " ";
  if (row.lead >= 0)
    s << row.lead << " s before";
  else
    s << -row.lead << " s after";
  s << " a loop point of a " << CLIPS[row.clip].seconds << " s clip at " << CLIPS[row.clip].mbit << " Mbit/s over "
    << (row.transport == Transport::UDP ? "UDP" : "RTSP interleaved");
  return s.str();
}

std::vector<Row> rows() {
  std::vector<Row> list;
  for (const double lead : {3.0, 1.5, 0.5, -0.25})
    for (std::size_t clip = 0; clip < std::size(CLIPS); ++clip)
      for (const Transport transport : {Transport::UDP, Transport::INTERLEAVED})
        list.push_back({Action::SEEK, lead, clip, transport});
  for (const Action action : {Action::PAUSE, Action::SCALE})
    for (std::size_t clip = 0; clip < std::size(CLIPS); ++clip)
      if (CLIPS[clip].mbit == 4)
        for (const Transport transport : {Transport::UDP, Transport::INTERLEAVED})
          list.push_back({action, action == Action::PAUSE ? PAUSE_LEAD : 0.5, clip, transport});
  return list;
}

// ---- One session ----

// A request a row sends, `at` seconds after its first data came.
struct Step {
  double at;
  std::string method;
  std::string headers;  // besides CSeq and Session, each ending in CR LF
  double sent = 0;      // steady seconds; 0 until sent
  int code = 0;         // of the reply
};

class Session {
public:
  Session(const Row& row_, const Clip& clip_, int port)
      : row(row_), clip(clip_), client(port), url("rtsp://127.0.0.1:" + std::to_string(port) + "/loop" + clip_.id) {
    // The first request after BEFORE seconds of play, `lead` before a loop
    // point.
    double at = clip.pass - row.lead;
    while (at < BEFORE) at += clip.pass;
    switch (row.action) {
      case Action::SEEK: steps = {{at, "PLAY", "Range: npt=" + std::to_string(SEEK_TO) + "-\r\n"}}; break;
      case Action::PAUSE: steps = {{at, "PAUSE", ""}, {at + PAUSED, "PLAY", ""}}; break;
      case Action::SCALE: steps = {{at, "PLAY", "Scale: 2\r\n"}, {at + FAST, "PLAY", "Scale: 1\r\n"}}; break;
    }
    // Room for the whole capture, fast play and a late receiver's slack
    // included: with 56 captures growing side by side, copying them as they
    // grew held the receiver back for up to a second.
    const double rate = static_cast<double>(clip.bytes.size()) / clip.pass;
    const double whole = rate * (steps.back().at + AFTER + FAST + 2);
    capture.bytes.reserve(static_cast<std::size_t>(whole));
    // And twice that in the kernel: a receiver that the machine holds back
    // must neither lose a datagram nor hold back the sender.
    TestSupport::stamp_arrivals(client.fd);
    if (row.transport == Transport::UDP) {
      udp = std::make_unique<TestSupport::UdpReceiver>(TestSupport::UdpReceiver::room_for(2 * whole, 1316));
    } else {
      const int room = static_cast<int>(2 * whole);
      if (::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
  }

  // SETUP, blocking; false when it is refused.
  bool setup() {
    const std::string transport =
        udp ? "RTP/AVP/UDP;unicast;client_port=" + std::to_string(udp->port()) + "-" + std::to_string(udp->port() + 1)
            : "RTP/AVP/TCP;unicast;interleaved=0-1";
    const auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n\r\n");
    id = reply.headers.get("session").substr(0, reply.headers.get("session").find(';'));
    return reply.code == 200 && !id.empty();
  }
  void play() {
    played_sent = steady_seconds();
    send("PLAY", "Range: npt=0-\r\n");
  }
  // Sends what is due by `now`; false once the row has ended: its TEARDOWN
  // is answered, so every reply before it has been read. A request is due
  // by the time since the one before it was sent, and the TEARDOWN once
  // the data that came after the last have run on for AFTER seconds (by
  // their arrivals, or AFTER and STALL after it for a stream that stops): a
  // server the machine holds back answers late, and its row then still has
  // its capture whole.
  bool act(double now) {
    std::lock_guard<std::mutex> guard(mutex);
    if (ended) return false;
    if (first == 0) return true;
    if (next < steps.size() &&
        now >= (next == 0 ? first : steps[next - 1].sent - steps[next - 1].at) + steps[next].at) {
      steps[next].sent = now;
      send(steps[next].method, steps[next].headers);
      ++next;
    }
    const bool captured = data_after > 0 && last_came >= data_after + AFTER;
    if (next == steps.size() && teardown == 0 && (captured || now >= steps.back().sent + AFTER + STALL)) {
      send("TEARDOWN", "");
      teardown = cseq;
    }
    return true;
  }
  // Its connection, and its datagram socket (-1 over RTSP), which a
  // SocketDrain empties.
  int connection() const { return client.fd; }
  int datagram_socket() const { return udp ? udp->socket.fd : -1; }
  // Takes the datagrams and the reads of its connection drained since the
  // last call.
  void take(const std::vector<TestSupport::UdpReceiver::Stamped>& datagrams,
            const std::vector<TestSupport::UdpReceiver::Stamped>& reads) {
    if (ended) return;
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& datagram : datagrams) {
      dropped = std::max(dropped, datagram.dropped);
      take_rtp(datagram.data.data(), datagram.data.size(), TestSupport::steady_arrival(datagram.arrived));
    }
    for (const auto& read : reads) take_connection(read);
  }

  // Everything wrong with the row, and its figures.
  std::vector<std::string> faults(std::string& figures) const;

private:
  void send(const std::string& method, const std::string& headers) {
    client.send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + id + "\r\n" +
                headers + "\r\n");
  }
  void add(const std::string& data, double arrived) {
    if (first == 0) first = arrived;
    last_came = arrived;
    if (data_after == 0 && next == steps.size() && arrived >= steps.back().sent) data_after = arrived;
    capture.add(data, arrived);
  }
  // An RTP packet of the stream: its payload, its due time noted.
  void take_rtp(const char* packet, std::size_t length, double arrived) {
    const std::string payload = due_times.take(packet, length, capture.bytes.size());
    if (!payload.empty()) add(payload, arrived);
  }
  // A read of the connection: replies, and interleaved RTP packets of the
  // stream, each stamped with the kernel's arrival of the last bytes of the
  // read that completed it.
  void take_connection(const TestSupport::UdpReceiver::Stamped& got) {
    pending += got.data;
    const double arrived = got.arrived > 0 ? TestSupport::steady_arrival(got.arrived) : steady_seconds();
    std::size_t taken = 0;
    while (const std::size_t length = take_message(taken, arrived)) taken += length;
    pending.erase(0, taken);
  }
  // The bytes of the message whole at `at` in `pending`, taken; 0 for none.
  std::size_t take_message(std::size_t at, double arrived) {
    const std::size_t left = pending.size() - at;
    const char* message = pending.data() + at;
    if (left >= 4 && message[0] == '$') {
      const std::size_t length = static_cast<std::uint8_t>(message[2]) << 8 | static_cast<std::uint8_t>(message[3]);
      if (left < 4 + length) return 0;
      if (message[1] == 0) take_rtp(message + 4, length, arrived);
      return 4 + length;
    }
    const std::size_t head_end = pending.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return 0;
    std::string head = pending.substr(at, head_end + 4 - at);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const std::size_t body = head.find("content-length:"); body != std::string::npos)
      length = std::stoul(head.substr(body + 15));
    if (left < head.size() + length) return 0;
    if (head.rfind("rtsp/1.0 ", 0) == 0) {
      const int code = std::stoi(head.substr(9));
      const std::size_t cseq_at = head.find("cseq:");
      const int which = cseq_at == std::string::npos ? 0 : std::stoi(head.substr(cseq_at + 5));
      // The PLAY from the start is CSeq 2; the steps follow.
      const std::size_t step = static_cast<std::size_t>(which - 3);
      if (which >= 3 && step < steps.size()) steps[step].code = code;
      if (which == 2) played = code;
      if (which == teardown) ended = true;
    }
    return head.size() + length;
  }

  // The requests go from a thread of their own, on time however far the
  // receiver is behind: each of act() and take() holds this.
  std::mutex mutex;
  const Row row;
  const Clip& clip;
  TestSupport::RawClient client;
  std::unique_ptr<TestSupport::UdpReceiver> udp;
  std::string url, id, pending;
  int cseq = 1;
  int played = 0;             // the first PLAY's reply
  std::uint32_t dropped = 0;  // datagrams the kernel dropped for want of room in the receiver
  double played_sent = 0;     // steady seconds
  std::vector<Step> steps;
  std::size_t next = 0;
  double first = 0;       // steady seconds of the first data; 0 until it came
  double last_came = 0;   // arrival of the last data
  double data_after = 0;  // of the first data after the last request; 0 until it came
  int teardown = 0;       // its CSeq; 0 until sent
  std::atomic<bool> ended{false};
  TestSupport::ReceivedRun capture;
  // When each RTP unit was due: the server stamps it by its pacing, as
  // the transport-stream filters time its packets.
  TestSupport::RtpDueTimes due_times;
};

std::vector<std::string> Session::faults(std::string& figures) const {
  std::vector<std::string> found;
  if (played != 200) found.push_back("the first PLAY was answered " + std::to_string(played));
  if (dropped > 0)
    found.push_back("the receiver's kernel dropped " + std::to_string(dropped) + " datagrams for want of room");
  for (const Step& step : steps)
    if (step.code != 200) found.push_back(step.method + " was answered " + std::to_string(step.code));
  const auto pcrs = TestSupport::pcr_arrivals(capture);
  if (!found.empty() || pcrs.empty()) {
    if (pcrs.empty()) found.push_back("no PCR came");
    return found;
  }
  // When the data jumped: a packet from elsewhere in the file than the one
  // before it (of those whose place is known) begins a stretch.
  std::vector<double> joins;
  struct Join {
    std::size_t packet;  // of the capture
    long place;          // in the clip, in packets
    std::size_t after;   // the placed packet before it: the jump lies between the two
  };
  std::vector<Join> joined_at;  // as joins
  // Each packet's place in the clip less its own in the capture, where the
  // placed packets nearest before and after it agree on it (no jump lies
  // between them); NOWHERE where they do not, or are not known.
  const std::size_t count = capture.bytes.size() / 188;
  std::vector<long> shift(count, NOWHERE);
  long last_place = -1;
  std::size_t last_packet = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto found_at =
        clip.places.find(place_key(reinterpret_cast<const std::uint8_t*>(capture.bytes.data()) + k * 188));
    if (found_at != clip.places.end() && found_at->second >= 0) {
      const long place = found_at->second;
      if (last_place >= 0 && place - last_place != static_cast<long>(k - last_packet)) {
        joins.push_back(capture.arrival_of_packet(k));
        joined_at.push_back({k, place, last_packet});
      }
      last_place = place;
      last_packet = k;
    }
    if (last_place >= 0) shift[k] = last_place - static_cast<long>(last_packet);
  }
  for (std::size_t k = count, after = NOWHERE_PACKET; k-- > 0;) {
    const auto found_at =
        clip.places.find(place_key(reinterpret_cast<const std::uint8_t*>(capture.bytes.data()) + k * 188));
    if (found_at != clip.places.end() && found_at->second >= 0) after = k;
    if (after == NOWHERE_PACKET || shift[after] != shift[k]) shift[k] = NOWHERE;
  }
  const double last_arrival = pcrs.back().arrival;
  // The least arrival minus PCR of the PCRs that came from `from` to `to`
  // (steady seconds), and the seconds those span.
  const auto least = [&](double from, double to, double& span) {
    double low = NONE, earliest = NONE, latest = -NONE;
    for (const auto& pcr : pcrs) {
      if (pcr.arrival < from || pcr.arrival >= to) continue;
      low = std::min(low, pcr.arrival - pcr.pcr);
      earliest = std::min(earliest, pcr.arrival);
      latest = std::max(latest, pcr.arrival);
    }
    span = latest - earliest;
    return low;
  };

  // Before the first request, and everything after it.
  const double acted = steps.front().sent, last_acted = steps.back().sent;
  // Windows too short to say much, as a server the machine holds back
  // makes them, are named in the figures.
  std::string short_windows;
  double span = 0;
  const double before = least(-NONE, acted, span);
  if (span < WINDOW) short_windows += "; only " + std::to_string(span) + " s of PCRs before the first request";
  const double after_acting = least(acted, NONE, span);
  // The join measured: the first after the last request that the data run
  // on from for a while (not a trick-play frame), whatever came on the way.
  // A seek that lands where the run-out before it ended makes none: the
  // data go on.
  double joined = last_acted;
  std::size_t joined_packet = capture.bytes.size() / 188;
  for (std::size_t j = 0; j < joins.size(); ++j) {
    const double stretch_end = j + 1 < joins.size() ? joins[j + 1] : last_arrival;
    if (joins[j] < last_acted || stretch_end - joins[j] < LONG_STRETCH) continue;
    joined = joins[j];
    joined_packet = joined_at[j].packet;
    break;
  }
  // A pause in the middle of a stretch stops the data's clock with it, so
  // after one the measure starts anew where play goes on.
  const double reference = row.action == Action::PAUSE ? least(last_acted, joined, span) : before;
  if (!std::isfinite(reference)) short_windows += "; no PCR between the last request and the join";
  const double after = least(joined, NONE, span);
  if (span < WINDOW) short_windows += "; only " + std::to_string(span) + " s of PCRs after the join";

  // Where the pacing began anew, by packet, with the time before which it
  // cannot have: the first PLAY; a seek's landing. Elsewhere the pacing
  // runs on from the last such start, its pauses only making packets due
  // later; a restart not found may begin a cycle before the pacing it ends
  // had its next byte due, which CLOCK_SLACK allows for. Fast play's own
  // packets are left out.
  struct Restart {
    std::size_t packet;
    double not_before;  // steady seconds
  };
  std::vector<Restart> restarts{{0, played_sent}};
  // Packets left out, by the capture's count.
  std::size_t skip_from = capture.bytes.size() / 188, skip_to = skip_from;
  const double packet_seconds = 188 * 8 / clip.rate;
  switch (row.action) {
    case Action::SEEK:
      // Where a loop lands, at the clip's start, it does not.
      for (const Join& join : joined_at) {
        if (capture.arrival_of_packet(join.packet) >= acted && static_cast<double>(join.place) * packet_seconds > 0.2) {
          restarts.push_back({join.packet, acted});
          break;
        }
      }
      break;
    case Action::PAUSE:
      // A pause stops the data's clock, and the PCR with it, and where play
      // went on the arrivals cannot say for sure (a connection read late
      // stamps what came before with what came after): only what came
      // before the PAUSE is checked.
      for (skip_from = 0; skip_from < skip_to && capture.arrival_of_packet(skip_from) < acted;) ++skip_from;
      break;
    case Action::SCALE:
      // Its pacing may run on from fast play's, which takes no more time
      // than its bytes at the clip's rate: from the first jump after the
      // request for it to the join after the request to end it.
      for (const Join& join : joined_at) {
        if (capture.arrival_of_packet(join.packet) < acted) continue;
        skip_from = join.after + 1;
        skip_to = joined_packet;
        break;
      }
      break;
  }
  const auto fast_play = [&](std::size_t packet) {
    return row.action == Action::SCALE && packet >= skip_from && packet < skip_to;
  };
  // C, the PCR less when its packet was due, is at least the PCR less its
  // arrival, and at most the PCR less the earliest it can have been due.
  double least_c = -NONE, most_c = NONE;
  std::size_t restart = 0;
  for (const auto& pcr : pcrs) {
    if (pcr.packet >= skip_from && pcr.packet < skip_to) continue;
    while (restart + 1 < restarts.size() && restarts[restart + 1].packet <= pcr.packet) ++restart;
    const Restart& from = restarts[restart];
    const double earliest_due =
        from.not_before + static_cast<double>(pcr.packet - from.packet) * packet_seconds * (1 - RATE_SLACK);
    least_c = std::max(least_c, pcr.pcr - pcr.arrival);
    most_c = std::min(most_c, pcr.pcr - earliest_due);
  }
  const double room = most_c - least_c;

  // Pacing only adds time: where it begins anew (a seek, the end of a
  // pause or of fast play) its first byte is due no sooner than the old
  // pacing's next, and a filter's pause makes every later byte due later.
  // So from one PCR to the next the PCR moves on by at least their bytes'
  // time at the pacing's rate, however long the machine held the server
  // back; a clock that fell behind at a join moves on by less, unless the
  // pacing began anew there as much later. Fast play's bytes count for no
  // time: its rate is its own.
  const auto paced_seconds = [&](std::size_t from, std::size_t to) {
    std::size_t packets = to - from;
    if (row.action == Action::SCALE)
      packets -= std::min(to, skip_to) - std::min(std::max(from, skip_from), std::min(to, skip_to));
    return static_cast<double>(packets) * packet_seconds * (1 - RATE_SLACK);
  };
  double least_lead = NONE;  // over every step
  double least_jump = NONE;  // over the steps across a jump, between PCRs whose places are known
  const TestSupport::PcrArrival* placed = nullptr;
  for (std::size_t i = 0; i < pcrs.size(); ++i) {
    const auto& q = pcrs[i];
    if (i > 0) least_lead = std::min(least_lead, q.pcr - pcrs[i - 1].pcr - paced_seconds(pcrs[i - 1].packet, q.packet));
    if (shift[q.packet] == NOWHERE) continue;
    if (placed && shift[placed->packet] != shift[q.packet])
      least_jump = std::min(least_jump, q.pcr - placed->pcr - paced_seconds(placed->packet, q.packet));
    placed = &q;
  }

  // Each unit's RTP stamp says when it was due. At every jump the PCR moves
  // on by the time between the two packets' due times, so the PCR less its
  // packet's due time stays; it may change only where the data run on
  // (after a pause the PCR goes on as the data's own, the pacing begun
  // anew), and the PCR then steps as in the clip. A busy machine moves
  // neither the stamps nor the PCRs. A packet is due when its unit is and
  // its bytes before it have had their time at the clip's rate; a PCR of
  // fast play, or beside a jump on a side its place does not tell, may lie
  // in a unit paced otherwise and is left out.
  double worst_jump = 0;  // seconds, either way: the largest change of that distance at a jump
  std::size_t jumps = 0;
  if (!due_times.units.empty()) {
    const auto due_of = [&](std::size_t packet) {
      const std::size_t at = packet * 188;
      const auto [begins, due] = due_times.unit_of(at);
      return due + static_cast<double>(at - begins) * 8 / clip.rate;
    };
    const TestSupport::PcrArrival* p = nullptr;
    for (const auto& q : pcrs) {
      if (q.packet * 188 < due_times.units.front().first || shift[q.packet] == NOWHERE || fast_play(q.packet)) continue;
      if (!p) {
        p = &q;
        continue;
      }
      const double moved = (q.pcr - due_of(q.packet)) - (p->pcr - due_of(p->packet));
      const long from = shift[p->packet], to = shift[q.packet];
      const bool ran_on = from == to;
      const auto p_own = clip.pcr_at.find(static_cast<long>(p->packet) + from);
      const auto q_own = clip.pcr_at.find(static_cast<long>(q.packet) + to);
      if (ran_on) {
        if (std::abs(moved) > DUE_SLACK + (q.pcr - p->pcr) * RATE_SLACK &&
            (p_own == clip.pcr_at.end() || q_own == clip.pcr_at.end() ||
             std::abs((q.pcr - p->pcr) - (q_own->second - p_own->second)) > DUE_SLACK)) {
          found.push_back("where the data ran on, the PCR neither kept its distance from when its packet was due (" +
                          std::to_string(std::lround(moved * 1000)) +
                          " ms) nor stepped as in the clip, at capture packet " + std::to_string(q.packet));
        }
      } else {
        ++jumps;
        worst_jump = std::max(worst_jump, std::abs(moved));
        if (std::abs(moved) > DUE_SLACK) {
          // Whether the PCR went on as the clip's own across the jump (the
          // server took the data for one stretch) says where to look.
          std::string own = "the clip's own PCR there unknown";
          if (p_own != clip.pcr_at.end() && q_own != clip.pcr_at.end())
            own = "the clip's own step " + std::to_string(std::lround((q_own->second - p_own->second) * 1e6)) + " us";
          found.push_back("at a jump the PCR " + std::string(moved > 0 ? "ran ahead of" : "fell behind") +
                          " when its packets were due by " + std::to_string(std::lround(std::abs(moved) * 1000)) +
                          " ms, at capture packet " + std::to_string(q.packet) + " (from capture packet " +
                          std::to_string(p->packet) + ": the PCR stepped " +
                          std::to_string(std::lround((q.pcr - p->pcr) * 1e6)) + " us, the due time " +
                          std::to_string(std::lround((due_of(q.packet) - due_of(p->packet)) * 1e6)) + " us, " +
                          own + ")");
        }
      }
      p = &q;
    }
  }

  std::ostringstream said;
  said.precision(1);
  said << std::fixed << "least arrival minus PCR moved by " << (after_acting - before) * 1000
       << " ms after the first request and by " << (after - reference) * 1000 << " ms after the join "
       << (joined - last_acted) << " s after the last request";
  // Where a busy receiver sent it late, the row met the loop point nearer.
  if (const double late = acted - first - steps.front().at; late >= 0.05)
    said << " (the first request " << late << " s late)";
  said << short_windows << "; the PCR fits one distance from the pacing with " << room * 1000
       << " ms to spare; across a jump it moved on by its bytes' time and " << least_jump * 1000 << " ms more at least";
  if (!due_times.units.empty())
    said << "; it kept to its packets' due times within " << worst_jump * 1000 << " ms at " << jumps << " jumps";
  figures = said.str();
  if (room < -CLOCK_SLACK)
    found.push_back("the PCR strays from the pacing: no one distance from when its packets were due fits them, by " +
                    std::to_string(std::lround(-room * 1000)) + " ms");
  if (least_lead < -CHAIN_SLACK)
    found.push_back("the PCR moved on by " + std::to_string(std::lround(-least_lead * 1000)) +
                    " ms less than its bytes' time at the pacing's rate");
  return found;
}

// ---- The server ----

// The shipped configuration's scheduling group and udp output, and an
// interleaved output with the same transport-stream filters, over RTSP;
// both with an RTP header after those filters, whose stamp says when each
// unit was due.
std::string server_config(const TestSupport::TempDir& dir, int port, const std::vector<Clip>& clips) {
  const std::string shipped = TestSupport::read_file(SORVEND_SOURCE_DIR "/conf/sorvend.cfg.xml");
  const auto udp = TestSupport::parse_xml(TestSupport::configured_output(shipped, "udp"));
  std::string interleaved = "<tcp id='interleaved'><filters>";
  for (const Torvex::XML::Element* filter : udp->get_child("filters").children) {
    if (filter->name.rfind("ts-", 0) == 0) interleaved += filter->to_string();
  }
  interleaved += "<rtp/><rtsp-interleave/></filters></tcp>";
  udp->get_child("filters").add("rtp");
  std::string assets, playlists;
  for (const Clip& clip : clips) {
    assets += "<asset id='" + clip.id + "' file='" + dir / (clip.id + ".ts") + "'/>";
    playlists += "<playlist id='loop" + clip.id + "' loop='yes'><content>" + clip.id + "</content></playlist>";
  }
  dir.write("directory.xml",
            "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>\n");
  // Its group without its id: the outputs, without theirs, go to it.
  const auto config = TestSupport::parse_xml(shipped);
  Torvex::XML::Element& groups = config->get_child("groups");
  for (Torvex::XML::Element* group : groups.children) group->remove_attr("id");
  // The rows send no keep-alive: a machine that makes the test slow must
  // not make their sessions time out.
  return "  <streams><keepalive timeout='600'/></streams>\n"
         "  " +
         groups.to_string() +
         "\n"
         "  <inputs><file><direct read='no'/></file></inputs>\n"
         "  <outputs>" +
         udp->to_string() + interleaved +
         "</outputs>\n"
         "  <directory><index suffix='.hvi2'/><config-files><search directory='" +
         dir / "" +
         "' pattern='directory.xml'/></config-files></directory>\n"
         "  <controllers><rtsp>\n"
         "    <server address='127.0.0.1' port='" +
         std::to_string(port) +
         "' timeout='600' max-threads='200' max-per-address='0'/>\n"
         "    <sessions><timeout parameter='50'/></sessions>\n"
         "    <transports>\n"
         "      <map transport='RTP/AVP/UDP' output='udp' score='2'/>\n"
         "      <map transport='RTP/AVP/TCP' output='interleaved' score='1'/>\n"
         "    </transports>\n" +
         TestSupport::MP2T_DESCRIBE + "  </rtsp></controllers>\n";
}

TEST(RtspLoopJoinClockSorvend, EveryJoinNearALoopPointKeepsTheClockToRealTime) {
  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::vector<Clip> clips;
  for (const ClipSpec& spec : CLIPS) clips.push_back(make_clip(spec, server.dir()));
  for (const Clip& clip : clips) ASSERT_FALSE(clip.bytes.empty()) << clip.id << " was not made";
  ASSERT_FALSE(HasFailure());
  const int port = TestSupport::free_port(SOCK_STREAM);
  server.start(TestSupport::SorvendProcess::foreground_config(server_config(server.dir(), port, clips)));
  ASSERT_TRUE(
      TestSupport::wait_until_described(port, "rtsp://127.0.0.1:" + std::to_string(port) + "/loop" + clips.front().id));

  const std::vector<Row> table = rows();
  std::vector<std::unique_ptr<Session>> sessions;
  for (const Row& row : table) {
    sessions.push_back(std::make_unique<Session>(row, clips[row.clip], port));
    ASSERT_TRUE(sessions.back()->setup()) << describe(row) << "\nsorvend's log:\n" << server.log();
  }
  // Each session's connection, then its datagram socket where it has one.
  std::vector<int> sockets;
  std::vector<std::size_t> drained;  // each session's first in `sockets`
  for (const auto& session : sessions) {
    drained.push_back(sockets.size());
    sockets.push_back(session->connection());
    if (session->datagram_socket() >= 0) sockets.push_back(session->datagram_socket());
  }
  TestSupport::SocketDrain drain(sockets);
  for (auto& session : sessions) session->play();
  // Each row ends by itself once its last request and the capture after it
  // are done; the bound is for a server that never sends.
  {
    // The receiver, which reads the 56 captures as they grow, and the
    // requests go at real-time priority where the system allows it: a busy
    // machine left them a minute behind the streams. What a row checks
    // holds however late they are, but not the bound on a silent server.
    const TestSupport::RealTimeChildren priority;
    const double give_up = steady_seconds() + 120;
    std::atomic<bool> receiving{true};
    std::thread requests([&] {
      for (;;) {
        const double now = steady_seconds();
        bool running = false;
        for (auto& session : sessions) running |= session->act(now);
        if (!running || now > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      receiving = false;
    });
    while (receiving) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto reads = drain.take(drained[i]);
        const auto datagrams = sessions[i]->datagram_socket() >= 0
                                   ? drain.take(drained[i] + 1)
                                   : std::vector<TestSupport::UdpReceiver::Stamped>{};
        sessions[i]->take(datagrams, reads);
      }
    }
    requests.join();
  }
  server.stop();

  bool failed = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::string figures;
    const std::vector<std::string> faults = sessions[i]->faults(figures);
    std::cout << describe(table[i]) << ": " << figures << "\n";
    for (const std::string& fault : faults) ADD_FAILURE() << describe(table[i]) << ": " << fault;
    failed |= !faults.empty();
  }
  if (failed) {
    const std::string log = server.log();
    std::cout << "sorvend's log (end):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << "\n";
  }
}

}  // namespace
}  // namespace LoopJoinClock
