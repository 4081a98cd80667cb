// sorvend as a real process looping five clips at once, each through an
// output with the three transport-stream filters into a UDP receiver that
// stamps every datagram's arrival. Over at least ten loops of each, a
// receiver that recovers its clock from the PCR finds it running with the
// arrival clock (it neither gains nor loses, and never steps far), and
// every stream's pictures and sounds keep their order across each loop.
//
// The clips: 4 s cut from an MPEG-2 and MP2 programme and 4 s and 0.5 s
// cut from an H.264 (B-frames) and AAC programme, each the way users cut
// clips (ffmpeg -t, streams copied, at a constant mux rate), and that whole
// 20 s H.264 programme as x264 and ffmpeg make it by default, in two
// encodes. Each is indexed by tsindexer -S, so that sorvend paces it by its
// PCRs. They play at once from one sorvend, so the run lasts as long as the
// 20 s files' eleven plays.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/mpeg/clock.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

namespace LoopedClock {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int LOOPS = 10;
// The PCR minus the arrival time may move by this much from its first
// value (a clock that gains or loses at every loop moves further), and
// two PCRs may lie this far apart at most.
constexpr double DRIFT_LIMIT = 0.050;
constexpr double STEP_LIMIT = 0.100;
// Arrivals are compared over windows of whole plays at least this long, and
// windows over spans of this many in a row (see clock_figures).
constexpr double WINDOW = 2.0;
constexpr std::size_t SPAN = 3;
constexpr double PCR_WRAP = static_cast<double>(Torvex::MPEG::PCR_MODULUS) / Torvex::MPEG::PCR_RATE;

const std::string FFMPEG = "ffmpeg -hide_banner -nostdin -loglevel error -y ";
const std::string TEST_SOURCES =
    "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 ";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The first `seconds` of a programme, its streams copied at 4 Mbit/s.
std::string cut(const std::string& name, const std::string& programme, const std::string& seconds) {
  if (programme.empty()) return "";
  return TestSupport::made_once(name, [&](const std::string& path) {
    return FFMPEG + "-i " + quoted(programme) + " -t " + seconds + " -map 0 -c copy -muxrate 4000000 -f mpegts " +
           quoted(path);
  });
}

struct LoopedClip {
  std::string name;
  std::string path;  // the sample
  std::string bytes;
  double seconds = 0;  // one play, by its PCRs
  int plays = 0;       // whole plays to capture: the first and its loops
  int plays_per_window = 1;
};

// The clips, made once per build directory.
std::vector<LoopedClip> make_clips() {
  const std::string mpeg2 = TestSupport::made_once("looped-mpeg2-programme.ts", [](const std::string& path) {
    return FFMPEG + TEST_SOURCES + "-t 6 -c:v mpeg2video -b:v 1500k -c:a mp2 -f mpegts " + quoted(path);
  });
  // Set numbers of encoder threads: x264 writes other bytes for each thread
  // count, which otherwise follows the machine's processors, and the clips
  // must be the same on every machine. The two files' sizes fall on other
  // places of the output's datagrams.
  const auto h264 = [](const std::string& threads) {
    return TestSupport::made_once("looped-h264-20s-" + threads + ".ts", [&](const std::string& path) {
      return FFMPEG + TEST_SOURCES + "-t 20 -c:v libx264 -threads " + threads + " -c:a aac -f mpegts " + quoted(path);
    });
  };
  const std::pair<std::string, std::string> made[] = {
      {"mpeg2-4s.ts", cut("looped-mpeg2-4s.ts", mpeg2, "4")},
      {"h264-4s.ts", cut("looped-h264-4s-12.ts", h264("12"), "4")},
      {"h264-0.5s.ts", cut("looped-h264-0.5s-12.ts", h264("12"), "0.5")},
      {"h264-20s.ts", h264("12")},
      {"h264-20s-1-thread.ts", h264("1")},
  };
  std::vector<LoopedClip> clips;
  for (const auto& [name, path] : made) {
    if (path.empty()) return {};
    LoopedClip& clip = clips.emplace_back();
    clip.name = name;
    clip.path = path;
    clip.bytes = TestSupport::read_file(clip.path);
    const auto pcrs = TestSupport::inspect_ts(clip.bytes).pcrs;
    if (pcrs.size() < 2) return {};
    // The packets after the last PCR take as long as those before it.
    const double span = pcrs.back().seconds - pcrs.front().seconds;
    clip.seconds = span * static_cast<double>(clip.bytes.size() / 188) /
                   static_cast<double>(pcrs.back().packet - pcrs.front().packet);
    clip.plays_per_window = std::max(1, static_cast<int>(std::ceil(WINDOW / clip.seconds - 0.01)));
    // A few spans at least, for a drift to show.
    clip.plays = std::max(LOOPS + 1, static_cast<int>(SPAN + 3) * clip.plays_per_window);
  }
  return clips;
}

// What the receiver's clock did, from the PCRs and their arrivals.
struct ClockFigures {
  int loops = 0;
  double drift = 0;         // the largest move of PCR minus arrival, either way
  double step_back = 0;     // the largest step back from one PCR to the next
  double step_forward = 0;  // the largest step forward
};

// A sender that the machine holds back sends late and then catches up, so
// an arrival may be late by any amount, but no PCR arrives early. A window of
// whole plays (2 s at least) is therefore measured by its least delayed PCR:
// the largest PCR minus arrival in it. A held-back sender only lowers that
// figure, and a stall of a second, with the catching up after it, can lower
// it for a whole window; so the figure compared is the highest over SPAN
// windows in a row, against the first such span's. It grows where the PCR
// gains on the arrival clock and shrinks where it loses, and a busy machine
// alone moves it only by holding back every arrival of SPAN windows.
ClockFigures clock_figures(const TestSupport::ReceivedRun& capture, std::size_t window_bytes, std::size_t play_bytes) {
  ClockFigures figures;
  figures.loops = static_cast<int>(capture.bytes.size() / play_bytes) - 1;
  std::vector<double> leads;  // by window
  double unwrapped = 0, previous = 0;
  bool first = true;
  for (const auto& pcr : TestSupport::inspect_ts(capture.bytes).pcrs) {
    double seconds = pcr.seconds + unwrapped;
    if (!first && seconds < previous - PCR_WRAP / 2) {
      unwrapped += PCR_WRAP;
      seconds += PCR_WRAP;
    }
    if (!first) {
      figures.step_back = std::max(figures.step_back, previous - seconds);
      figures.step_forward = std::max(figures.step_forward, seconds - previous);
    }
    previous = seconds;
    first = false;
    const std::size_t window = pcr.packet * 188 / window_bytes;
    const double lead = seconds - capture.arrival_of_packet(pcr.packet);
    if (leads.size() <= window) leads.resize(window + 1, -1e300);
    leads[window] = std::max(leads[window], lead);
  }
  std::vector<double> spans;
  for (std::size_t w = 0; w + SPAN <= leads.size(); ++w)
    spans.push_back(
        *std::max_element(leads.begin() + static_cast<long>(w), leads.begin() + static_cast<long>(w + SPAN)));
  for (double span : spans) figures.drift = std::max(figures.drift, std::abs(span - spans.front()));
  return figures;
}

// One stream's packets as ffprobe reads them, by the play they came in.
struct ProbedPacket {
  std::size_t play;
  long pts, dts, duration;
};

std::map<std::string, std::vector<ProbedPacket>> probe_plays(const std::string& path, std::size_t play_bytes) {
  std::map<std::string, std::vector<ProbedPacket>> streams;
  for (auto& packet : TestSupport::ffprobe_entries(path, "packet=stream_index,pts,dts,duration,pos")) {
    auto& stream = streams[packet["stream_index"]];
    if (packet["pts"] == "N/A" || packet["dts"] == "N/A") {
      ADD_FAILURE() << "stream " << packet["stream_index"] << " packet " << stream.size() << " without time stamps";
      continue;
    }
    // The frames of an audio PES after its first have no position of their
    // own; they came in the same play.
    const std::size_t play = packet["pos"] != "N/A" ? std::stoul(packet["pos"]) / play_bytes
                             : stream.empty()       ? 0
                                                    : stream.back().play;
    const long duration = packet["duration"] == "N/A" ? 0 : std::stol(packet["duration"]);
    stream.push_back({play, std::stol(packet["pts"]), std::stol(packet["dts"]), duration});
  }
  return streams;
}

// Each stream's DTS rise, and each play's first picture or sound is
// presented once the last one of the play before it has ended: no sooner
// than the latest PTS before the loop plus that packet's duration.
void expect_order_kept(const std::map<std::string, std::vector<ProbedPacket>>& streams, int plays) {
  EXPECT_GE(streams.size(), 2u);
  for (const auto& [index, packets] : streams) {
    SCOPED_TRACE("stream " + index);
    ASSERT_GT(packets.size(), 10u);
    for (std::size_t i = 1; i < packets.size(); ++i)
      EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i << " of play " << packets[i].play;
    std::vector<long> ends(static_cast<std::size_t>(plays), -1);    // the latest PTS plus duration
    std::vector<long> firsts(static_cast<std::size_t>(plays), -1);  // the earliest PTS
    for (const ProbedPacket& p : packets) {
      if (p.play >= ends.size()) continue;
      ends[p.play] = std::max(ends[p.play], p.pts + p.duration);
      if (firsts[p.play] < 0 || p.pts < firsts[p.play]) firsts[p.play] = p.pts;
    }
    for (std::size_t play = 1; play < ends.size(); ++play)
      EXPECT_GE(firsts[play], ends[play - 1]) << "play " << play << " begins " << ends[play - 1] - firsts[play]
                                              << " ticks before the one before it has ended";
  }
}

// All that ffmpeg says when it decodes a file, except its own statistics.
std::string decoding_warnings(const std::string& path) {
  std::string output;
  TestSupport::run_command("ffmpeg -hide_banner -nostdin -v warning -i " + quoted(path) + " -f null -", output);
  return output;
}

// While it lives, processes this thread starts run at the lowest real-time
// priority, when the system allows it.
class RealTimeChildren {
public:
  RealTimeChildren() {
    const sched_param lowest{sched_get_priority_min(SCHED_RR)};
    raised = pthread_setschedparam(pthread_self(), SCHED_RR, &lowest) == 0;
  }
  ~RealTimeChildren() {
    const sched_param none{0};
    if (raised) pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
  }
  RealTimeChildren(const RealTimeChildren&) = delete;
  RealTimeChildren& operator=(const RealTimeChildren&) = delete;

private:
  bool raised = false;
};

class LoopedClockSorvend : public ::testing::Test {
protected:
  const TestSupport::TempDir& dir() const { return sorvend.dir(); }

  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
};

TEST_F(LoopedClockSorvend, ThePcrKeepsToTheArrivalClockAndEveryStreamKeepsItsOrder) {
  std::vector<LoopedClip> clips = make_clips();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(clips.size(), 5u);
  ::mkdir((dir() / "media").c_str(), 0755);
  ::mkdir((dir() / "streams").c_str(), 0755);

  const std::string modes = "<normal play='yes'/><trick mode='yes'/>";
  const std::string output = "<udp id='filtered'><filters><ts-timing-adjust>" + modes +
                             "</ts-timing-adjust><ts-cc-adjust>" + modes + "</ts-cc-adjust><ts-pat-pmt-adjust>" +
                             modes + "</ts-pat-pmt-adjust></filters></udp>";
  std::vector<std::unique_ptr<TestSupport::UdpReceiver>> receivers;
  std::string assets, playlists, streams;
  double longest = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const LoopedClip& clip = clips[i];
    // Indexed by its PCRs, so that sorvend paces each clip by them even
    // where its rate varies.
    const std::string media = dir().write("media/" + clip.name, clip.bytes);
    std::string out;
    ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q -S " + quoted(media), out), 0)
        << out;
    receivers.push_back(std::make_unique<TestSupport::UdpReceiver>());
    const std::string id = std::to_string(i);
    assets += "<asset id='" + id + "' file='" + clip.name + "'/>";
    playlists += "<playlist id='loop" + id + "' loop='yes'><content>" + id + "</content></playlist>";
    const std::string to = "<destination address='127.0.0.1' port='" + std::to_string(receivers.back()->port()) + "'/>";
    streams += "<stream id='s" + id + "' content='loop" + id + "' output='filtered'>" + to + "</stream>";
    longest = std::max(longest, clip.seconds * (clip.plays + 1));
  }
  dir().write("media/assets.xml",
              "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  dir().write("streams/s.xml", "<streams>" + streams + "</streams>");
  const std::string files = "' pattern='*.xml'/>";
  // What is measured is how the data leaves a sender that keeps its pace; a
  // machine busy with other work would hold sorvend back by any amount. So
  // it runs at real-time priority where the test may give it that (as root):
  // it inherits this thread's for as long as it starts, and sleeps between
  // its sends.
  const RealTimeChildren priority;
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n  <inputs><file/></inputs>\n  <outputs>" + output + "</outputs>\n" +
      "  <directory><config-files><search directory='" + dir() / "media/" + files + "</config-files></directory>\n" +
      "  <controllers><permanent><search directory='" + dir() / "streams" + files + "</permanent></controllers>\n"));

  // Each clip's plays and half of one more; the streams send in real time,
  // so the wait is bounded by twice that.
  std::vector<TestSupport::ReceivedRun> captures(clips.size());
  auto wanted = [&](std::size_t i) { return clips[i].plays * clips[i].bytes.size() + clips[i].bytes.size() / 2; };
  const auto deadline = Clock::now() + std::chrono::duration<double>(2 * longest + 30);
  // The kernel stamps arrivals by the wall clock, which the system may step
  // or slew meanwhile; sorvend paces by the monotonic clock. A stamp is
  // taken to that clock by the two clocks' difference when it is read, which
  // moves too slowly to matter in the moments between.
  const auto wall_ahead = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  };
  for (;;) {
    std::vector<pollfd> waits;
    std::vector<std::size_t> short_of_wanted;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      if (captures[i].bytes.size() >= wanted(i)) continue;
      waits.push_back({receivers[i]->socket.fd, POLLIN, 0});
      short_of_wanted.push_back(i);
    }
    if (waits.empty() || Clock::now() > deadline) break;
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t i : short_of_wanted) {
      for (;;) {
        const TestSupport::UdpReceiver::Stamped datagram = receivers[i]->take_stamped();
        if (datagram.data.empty()) break;
        captures[i].add(datagram.data, datagram.arrived - wall_ahead());
      }
    }
  }
  sorvend.stop();

  std::vector<std::future<std::string>> warnings;
  std::vector<std::future<std::map<std::string, std::vector<ProbedPacket>>>> probes;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    ASSERT_GE(captures[i].bytes.size(), wanted(i)) << clips[i].name << "\n" << sorvend.log();
    // The receiver stopped listening part-way through a play.
    captures[i].bytes.resize(clips[i].plays * clips[i].bytes.size());
    const std::string path = dir().write("received-" + clips[i].name, captures[i].bytes);
    warnings.push_back(std::async(std::launch::async, decoding_warnings, path));
    probes.push_back(std::async(std::launch::async, probe_plays, path, clips[i].bytes.size()));
  }
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const LoopedClip& clip = clips[i];
    SCOPED_TRACE(clip.name);
    const std::size_t play = clip.bytes.size();
    const TestSupport::TsInspection seen = TestSupport::inspect_ts(captures[i].bytes);
    EXPECT_EQ(seen.packets * 188, captures[i].bytes.size());
    EXPECT_TRUE(seen.continuity_errors.empty())
        << seen.continuity_errors.size() << ", first " << seen.continuity_errors.front();

    const ClockFigures figures = clock_figures(captures[i], clip.plays_per_window * play, play);
    std::cout << clip.name << ": " << figures.loops << " loops, PCR minus arrival moved by up to "
              << figures.drift * 1000 << " ms, PCR steps back " << figures.step_back * 1000 << " ms and forward "
              << figures.step_forward * 1000 << " ms at most\n";
    EXPECT_GE(figures.loops, LOOPS);
    EXPECT_LE(figures.drift, DRIFT_LIMIT);
    EXPECT_LE(figures.step_back, 0.0);
    EXPECT_LE(figures.step_forward, STEP_LIMIT + 1e-6);  // as seconds read from 27 MHz ticks

    EXPECT_EQ(warnings[i].get(), "");
    expect_order_kept(probes[i].get(), clip.plays);
  }
}

}  // namespace
}  // namespace LoopedClock
