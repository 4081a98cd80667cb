// sorvend as a real process looping a set of clips at once, each through an
// output with the three transport-stream filters into a UDP receiver that
// stamps every datagram's arrival. The clips are made to vary every setting
// a loop's join depends on: the video codec (MPEG-2 with GOPs of 12 and 15;
// H.264 with 0, 2 and 3 B-frames, with and without B-pyramid, GOPs of 25
// and 250, one encoder thread or x264's default), the sound (MP2 at 48 kHz,
// AAC at 44.1 and 48 kHz, AC-3 declared as ATSC and as DVB declare it,
// E-AC-3, two tracks, none), the frame rate (23.976, 25, 29.97, 50 and
// 59.94), sound that starts 0.4 s after the picture, a rate of 14 Mbit/s,
// a track of private data (PES of stream id 0xBD, as AC-3's are, with a
// stamp every 40 or 100 ms), the length (one picture, 0.5 to 3.5, and 20
// s), and the index (none, tsindexer's default, -S): each pair of
// B-frames, sound and index, and of sound codec and frame rate, at least
// once, and every sound codec and frame rate with each of the others;
// besides, clips made the ways users have made theirs (ffmpeg -t with a
// mux rate, cuts with streams copied, a variable rate). Over every loop of
// each clip:
// - every PES with stamps goes out with the clip's own stamps moved by one
//   shift, the first video stream's, whatever its stream (the first play
//   by none), so that each step between pictures or sounds is the clip's
//   own and the sound keeps to its pictures;
// - at each loop, each audio and video stream's earliest picture or sound
//   comes at least one frame after the latest of the play before, the
//   first video stream's a whole number of frames after it;
// - a receiver that recovers its clock from the PCR finds it running with
//   the arrival clock (where the test may run sender and receiver at
//   real-time priority), the continuity counters run on, and ffmpeg
//   decodes the capture without a word.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/real_time.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

namespace LoopedClips {
namespace {

using Clock = std::chrono::steady_clock;

// Plays captured of each clip: its first and ten loops, or for a long one
// its first and two.
constexpr int PLAYS = 11;
constexpr int LONG_PLAYS = 3;
constexpr double LONG_CLIP = 10.0;  // seconds
// The PCR minus the arrival time may move by this much from its first
// value (a clock that gains or loses at every loop moves further), and
// two PCRs may lie this far apart at most.
constexpr double DRIFT_LIMIT = 0.050;
constexpr double STEP_LIMIT = 0.100;
// Arrivals are compared over windows at least this long, and windows over
// spans of this many in a row (see clock_figures).
constexpr double WINDOW = 2.0;
constexpr std::size_t SPAN = 3;

const std::string FFMPEG = "ffmpeg -hide_banner -nostdin -loglevel error -y ";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// ---- The clips ----

enum class Index { NONE, DEFAULT, TIMING };  // tsindexer's default, or -S
// AC-3 as ATSC declares it (stream type 0x81) and as DVB does (private
// data, 0x06, with an AC-3 descriptor); E-AC-3 as ATSC does (0x87).
enum class Sound { MP2, AAC_44, AAC_48, TWO_TRACKS, NONE, AC3_ATSC, AC3_DVB, EAC3 };

struct Recipe {
  std::string name;
  std::string command;  // ffmpeg's arguments after FFMPEG, up to the output file
  Index index = Index::DEFAULT;
  // Its mux rate: what an asset without an index is given, and the play
  // time of a clip of one PCR. 0: a variable rate, which its PCRs measure.
  int rate = 0;
  // What the clip is checked for as made: its PMT declares a stream of
  // this type (0: not checked); its sound starts this long after its
  // picture (0: not checked).
  std::uint8_t sound_type = 0;
  double sound_late = 0;
  // Seconds between the stamps of the private track the test adds; 0: none.
  double private_period = 0;
};

std::string sound_inputs(Sound sound, bool late) {
  const std::string sine = std::string(late ? " -itsoffset 0.4" : "") + " -f lavfi -i sine=frequency=";
  switch (sound) {
    case Sound::AAC_44: return sine + "440:sample_rate=44100";
    case Sound::TWO_TRACKS: return sine + "440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000";
    case Sound::NONE: return "";
    default: return sine + "440:sample_rate=48000";
  }
}

std::string sound_codecs(Sound sound) {
  switch (sound) {
    case Sound::MP2: return " -c:a mp2 -b:a 128k";
    case Sound::AAC_44:
    case Sound::AAC_48: return " -c:a aac -b:a 96k";
    case Sound::TWO_TRACKS: return " -map 0:v -map 1:a -map 2:a -c:a:0 aac -b:a:0 96k -c:a:1 mp2 -b:a:1 128k";
    case Sound::NONE: return "";
    case Sound::AC3_ATSC: return " -c:a ac3 -b:a 192k";
    case Sound::AC3_DVB: return " -c:a ac3 -b:a 192k -mpegts_flags system_b";
    case Sound::EAC3: return " -c:a eac3 -b:a 96k";
  }
  return "";
}

std::uint8_t sound_type(Sound sound) {
  switch (sound) {
    case Sound::AC3_ATSC: return 0x81;
    case Sound::AC3_DVB: return 0x06;
    case Sound::EAC3: return 0x87;
    default: return 0;
  }
}

// How a generated clip is made; the test picture at 160x120, 25 pictures
// a second, unless said otherwise.
struct Encoding {
  std::string video;  // the codec's options
  Sound sound = Sound::MP2;
  std::string seconds;
  Index index = Index::DEFAULT;
  std::string frame_rate = "25";
  bool late_sound = false;  // 0.4 s after the picture
  bool fast = false;        // at 14 Mbit/s
  double private_period = 0;
};

// A clip muxed at a constant rate.
Recipe generated(const std::string& name, const Encoding& how) {
  const int mux_rate = how.fast ? 14000000 : how.sound == Sound::TWO_TRACKS ? 900000 : 700000;
  Recipe r;
  r.name = name + ".ts";
  r.command = "-f lavfi -i testsrc=size=160x120:rate=" + how.frame_rate + sound_inputs(how.sound, how.late_sound) +
              " -t " + how.seconds + " " + how.video + sound_codecs(how.sound) + " -muxrate " +
              std::to_string(mux_rate) + " -f mpegts";
  r.index = how.index;
  r.rate = mux_rate;
  r.sound_type = sound_type(how.sound);
  r.sound_late = how.late_sound ? 0.4 : 0;
  r.private_period = how.private_period;
  return r;
}

// A video rate, constant when given as `cbr`, which the encoders then pad
// to (a small picture takes little to decode however fast it is sent);
// from the first second on, with a small buffer.
std::string video_rate(const std::string& vbr, const std::string& cbr) {
  return cbr.empty() ? "-b:v " + vbr : "-b:v " + cbr + " -minrate " + cbr + " -maxrate " + cbr + " -bufsize 3M";
}

std::string h264(int b_frames, bool pyramid, int gop, bool one_thread, const std::string& cbr = "") {
  return "-c:v libx264 " + video_rate("200k", cbr) + " -bf " + std::to_string(b_frames) + " -g " + std::to_string(gop) +
         " -keyint_min " + std::to_string(gop) +
         " -sc_threshold 0 -x264-params b-pyramid=" + (pyramid ? "normal" : "none") +
         (cbr.empty() ? "" : ":nal-hrd=cbr") + (one_thread ? " -threads 1" : "");
}

std::string mpeg2(int gop, const std::string& cbr = "") {
  return "-c:v mpeg2video " + video_rate("400k", cbr) + " -bf 2 -g " + std::to_string(gop);
}

std::vector<Recipe> recipes() {
  std::vector<Recipe> list;
  // Every pair of sound and index, with the B-frames chosen so that every
  // pair of B-frames and sound, and of B-frames and index, comes too; the
  // other settings go round.
  const Sound sounds[] = {Sound::MP2, Sound::AAC_44, Sound::AAC_48, Sound::TWO_TRACKS, Sound::NONE};
  const Index indexes[] = {Index::NONE, Index::DEFAULT, Index::TIMING};
  const int b_frames[] = {0, 2, 3};
  const char* lengths[] = {"0.5", "3.5", "0.04", "3.5", "20", "0.5", "3.5", "0.04"};
  int row = 0;
  for (int s = 0; s < 5; ++s) {
    for (int i = 0; i < 3; ++i, ++row) {
      const int b = b_frames[(s + i) % 3];
      const bool pyramid = row % 2 == 0, one_thread = row % 4 < 2;
      const int gop = row % 3 == 0 ? 250 : 25;
      const std::string name = "loop-h264-b" + std::to_string(b) + (pyramid ? "p" : "") + "-g" + std::to_string(gop) +
                               (one_thread ? "-t1" : "") + "-a" + std::to_string(s) + "-i" + std::to_string(i) + "-" +
                               lengths[row % 8];
      list.push_back(generated(name, {.video = h264(b, pyramid, gop, one_thread),
                                      .sound = sounds[s],
                                      .seconds = lengths[row % 8],
                                      .index = indexes[i]}));
    }
  }
  list.push_back(generated("loop-mpeg2-g12-mp2-3.5", {mpeg2(12), Sound::MP2, "3.5", Index::DEFAULT}));
  list.push_back(generated("loop-mpeg2-g15-aac-0.5", {mpeg2(15), Sound::AAC_48, "0.5", Index::TIMING}));
  list.push_back(generated("loop-mpeg2-g12-none-0.04", {mpeg2(12), Sound::NONE, "0.04", Index::NONE}));
  list.push_back(generated("loop-mpeg2-g15-two-20", {mpeg2(15), Sound::TWO_TRACKS, "20", Index::NONE}));

  // Every sound codec at every frame rate, each with every index. Three
  // more settings go round, each on a row of every codec and of every frame
  // rate, no two of them on more than one row: sound that starts late, a
  // private track, MPEG-2 for H.264. A rate of 14 Mbit/s comes once, for
  // the bandwidth's sake (every stream is sent until the last capture
  // ends): AC-3 as DVB declares it, with a private track, both in PES of
  // stream id 0xBD.
  const Sound codecs[] = {Sound::MP2, Sound::AAC_48, Sound::AC3_ATSC, Sound::AC3_DVB, Sound::EAC3};
  const char* codec_names[] = {"mp2", "aac", "ac3-atsc", "ac3-dvb", "eac3"};
  struct FrameRate {
    const char* name;
    const char* ffmpeg;
    int per_second;
  };
  const FrameRate frame_rates[] = {{"23.976", "24000/1001", 24},
                                   {"25", "25", 25},
                                   {"29.97", "30000/1001", 30},
                                   {"50", "50", 50},
                                   {"59.94", "60000/1001", 60}};
  const char* short_lengths[] = {"1", "2.5", "0.5", "3.5", "1.5"};
  for (int c = 0; c < 5; ++c) {
    for (int f = 0; f < 5; ++f) {
      const bool late = (c + f) % 5 == 0, with_private = (c + 2 * f) % 5 == 0,
                 fast = with_private && codecs[c] == Sound::AC3_DVB, mpeg = (c + 4 * f) % 5 == 1;
      const int b = b_frames[(c + 2 * f) % 3];
      const bool pyramid = (c + f) % 2 == 0;
      const std::string cbr = fast ? "12M" : "";
      const std::string video = mpeg ? mpeg2(12, cbr) : h264(b, pyramid, frame_rates[f].per_second, false, cbr);
      // Long enough for a late sound to be heard; a fast one short, as
      // its captures are large.
      const std::string seconds = fast ? "1" : late ? "2.5" : short_lengths[(2 * c + f) % 5];
      const double period = with_private ? (c % 2 == 0 ? 0.04 : 0.1) : 0;
      const std::string name =
          std::string("loop-") + frame_rates[f].name + "fps-" +
          (mpeg ? "mpeg2" : "h264-b" + std::to_string(b) + (pyramid ? "p" : "")) + "-" + codec_names[c] + "-i" +
          std::to_string((c + f) % 3) + (late ? "-late" : "") + (fast ? "-14M" : "") +
          (with_private ? "-pes" + std::to_string(std::lround(period * 1000)) : "") + "-" + seconds;
      list.push_back(generated(name, {.video = video,
                                      .sound = codecs[c],
                                      .seconds = seconds,
                                      .index = indexes[(c + f) % 3],
                                      .frame_rate = frame_rates[f].ffmpeg,
                                      .late_sound = late,
                                      .fast = fast,
                                      .private_period = period}));
    }
  }

  // The ways users made theirs.
  const std::string testsrc = "-f lavfi -i testsrc -f lavfi -i sine=sample_rate=48000 ";
  list.push_back({"loop-user-h264-20s-no-index.ts",
                  "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000 -t 20 -c:v libx264 "
                  "-preset veryfast -b:v 2500k -maxrate 2500k -bufsize 2500k -g 25 -keyint_min 25 -sc_threshold 0 "
                  "-c:a aac -b:a 96k -f mpegts -muxrate 4000000",
                  Index::NONE, 4000000});
  list.push_back({"loop-user-h264-bf2-3.5s.ts",
                  testsrc + "-t 3.5 -c:v libx264 -bf 2 -g 25 -b:v 1500k -c:a aac -b:a 128k -muxrate 2000000 -f mpegts",
                  Index::DEFAULT, 2000000});
  list.push_back({"loop-user-mpeg2-one-picture.ts",
                  "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.04 -c:v mpeg2video -g 1 -b:v 1000k -muxrate 1500000 "
                  "-pcr_period 500 -f mpegts",
                  Index::DEFAULT, 1500000});
  list.push_back({"loop-user-mpeg2-6s.ts",
                  testsrc + "-t 6 -c:v mpeg2video -b:v 2000k -c:a mp2 -muxrate 3000000 -f mpegts", Index::DEFAULT,
                  3000000});
  list.push_back({"loop-user-h264-5s.ts",
                  testsrc + "-t 5 -c:v libx264 -b:v 1500k -c:a aac -muxrate 2500000 -f mpegts", Index::TIMING,
                  2500000});
  list.push_back({"loop-user-h264-crf-7s.ts", testsrc + "-t 7 -c:v libx264 -crf 20 -c:a aac -f mpegts", Index::NONE});
  // Cut from a programme with two sound tracks, its streams copied.
  list.push_back({"loop-user-two-tracks-2s-cut.ts",
                  testsrc + "-f lavfi -i sine=frequency=660:sample_rate=48000 -t 6 -map 0:v -map 1:a -map 2:a "
                            "-c:v mpeg2video -b:v 1500k -c:a:0 mp2 -c:a:1 aac -f mpegts - | " +
                      FFMPEG + "-i - -t 2 -map 0 -c copy -muxrate 3000000 -f mpegts",
                  Index::DEFAULT, 3000000});
  return list;
}

struct LoopedClip {
  Recipe recipe;
  std::string path;  // as made
  std::string bytes;
  double seconds = 0;  // one play, by its PCRs
  int plays = 0;       // whole plays to capture
  std::size_t window_bytes = 0;
  bool constant_rate = true;  // muxed at one rate
};

// One play of a clip: as long as its PCRs span, the packets after the last
// taking as long as those before; a clip of one PCR by its mux rate.
double play_seconds(const Recipe& recipe, const std::string& bytes) {
  const auto pcrs = TestSupport::inspect_ts(bytes).pcrs;
  if (pcrs.size() < 2) return recipe.rate > 0 ? static_cast<double>(bytes.size()) * 8.0 / recipe.rate : 0;
  const double span = pcrs.back().seconds - pcrs.front().seconds;
  return span * static_cast<double>(bytes.size() / 188) / static_cast<double>(pcrs.back().packet - pcrs.front().packet);
}

// What the clip as ffmpeg made it lacks of what its recipe asks, or "".
std::string unlike_recipe(const Recipe& recipe, const std::string& path, const std::string& bytes) {
  if (recipe.sound_type != 0) {
    bool declared = false;
    for (const auto& [pid, type] : TestSupport::inspect_ts(bytes).stream_types) declared |= type == recipe.sound_type;
    if (!declared) return "no stream of type " + std::to_string(recipe.sound_type) + " in its PMT";
  }
  if (recipe.sound_late > 0) {
    std::map<std::string, double> starts;
    for (auto& stream : TestSupport::ffprobe_entries(path, "stream=codec_type,start_time"))
      starts[stream["codec_type"]] = std::stod(stream["start_time"]);
    const double late = starts["audio"] - starts["video"];
    if (std::abs(late - recipe.sound_late) > 0.05)
      return "sound starts " + std::to_string(late) + " s after the picture, not " + std::to_string(recipe.sound_late);
  }
  return "";
}

// One clip made (once per build directory), copied into media/ below `dir`
// with its private track, and indexed there as its recipe says; what went
// wrong, or "".
std::string make_clip(LoopedClip& clip, const TestSupport::TempDir& dir) {
  const Recipe& recipe = clip.recipe;
  clip.path = TestSupport::made_once(recipe.name, [&](const std::string& path) {
    return FFMPEG + recipe.command + " " + quoted(path);
  });
  if (clip.path.empty()) return recipe.name + ": not made";
  clip.bytes = TestSupport::read_file(clip.path);
  if (const std::string unlike = unlike_recipe(recipe, clip.path, clip.bytes); !unlike.empty())
    return recipe.name + ": " + unlike;
  if (recipe.private_period > 0) {
    clip.bytes = TestSupport::with_private_track(clip.bytes, recipe.private_period);
    if (clip.bytes.empty()) return recipe.name + ": no room for a private track";
  }
  const std::string copy = dir.write("media/" + recipe.name, clip.bytes);
  if (recipe.private_period > 0) {
    // ffprobe reads the track as a stream of data, with a time stamp to
    // every packet (probe, below, checks the stamps).
    bool data = false;
    for (auto& stream : TestSupport::ffprobe_entries(copy, "stream=codec_type")) data |= stream["codec_type"] == "data";
    if (!data) return recipe.name + ": ffprobe finds no private track";
  }
  if (recipe.index == Index::NONE) return "";
  const std::string option = recipe.index == Index::TIMING ? "-S " : "";
  std::string out;
  const int code =
      TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + option + quoted(copy), out);
  return code == 0 ? "" : recipe.name + ": " + out;
}

// The clips in media/ below `dir`, a few at a time: a clip is indexed while
// the next ones are made.
std::vector<LoopedClip> make_clips(const TestSupport::TempDir& dir) {
  std::vector<LoopedClip> clips;
  for (const Recipe& recipe : recipes()) clips.emplace_back().recipe = recipe;
  std::vector<std::string> faults(clips.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned n = std::max(2u, std::thread::hardware_concurrency()); n > 0; --n) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < clips.size(); i = next++) faults[i] = make_clip(clips[i], dir);
    });
  }
  for (std::thread& worker : workers) worker.join();
  bool made = true;
  for (const std::string& fault : faults) {
    if (fault.empty()) continue;
    ADD_FAILURE() << fault;
    made = false;
  }
  if (!made) return {};
  for (LoopedClip& clip : clips) {
    clip.seconds = play_seconds(clip.recipe, clip.bytes);
    if (clip.seconds <= 0) {
      ADD_FAILURE() << clip.recipe.name << ": no play time";
      return {};
    }
    clip.constant_rate = clip.recipe.rate != 0;
    if (clip.recipe.rate == 0 && clip.recipe.index == Index::NONE)
      clip.recipe.rate = static_cast<int>(static_cast<double>(clip.bytes.size()) * 8.0 / clip.seconds);
    clip.plays = clip.seconds >= LONG_CLIP ? LONG_PLAYS : PLAYS;
    // A long clip is measured over windows inside its plays (its rate is
    // constant), a short one over whole plays, within which a variable
    // rate evens out.
    const auto play = static_cast<double>(clip.bytes.size());
    const double per_window = std::ceil(WINDOW / clip.seconds - 0.01);
    clip.window_bytes = static_cast<std::size_t>(clip.seconds >= LONG_CLIP ? WINDOW / clip.seconds * play
                                                                            : per_window * play);
    // A few spans at least, for a drift to show.
    const auto plays_for_spans =
        static_cast<int>(std::ceil(static_cast<double>(SPAN + 2) * static_cast<double>(clip.window_bytes) / play));
    clip.plays = std::max(clip.plays, plays_for_spans);
  }
  return clips;
}

// ---- What the receiver saw ----

// What the receiver's clock did, from the PCRs and their arrivals.
struct ClockFigures {
  double drift = 0;         // the largest move of PCR minus arrival, either way
  double step_back = 0;     // the largest step back from one PCR to the next
  double step_forward = 0;  // the largest step forward
  std::string leads;        // each window's least delayed PCR, in ms from the first's
};

// A sender that the machine holds back sends late and then catches up, so
// an arrival may be late by any amount, but no PCR arrives early. A window
// is therefore measured by its least delayed PCR: the largest PCR minus
// arrival in it. A held-back sender only lowers that figure, and a stall of
// a second, with the catching up after it, can lower it for a whole window;
// so the figure compared is the highest over SPAN windows in a row, against
// the first such span's. It grows where the PCR gains on the arrival clock
// and shrinks where it loses, and a busy machine alone moves it only by
// holding back every arrival of SPAN windows.
ClockFigures clock_figures(const TestSupport::ReceivedRun& capture, std::size_t window_bytes) {
  ClockFigures figures;
  std::vector<double> leads;  // by window
  double previous = 0;
  bool first = true;
  for (const TestSupport::PcrArrival& pcr : TestSupport::pcr_arrivals(capture)) {
    const double seconds = pcr.pcr;
    if (!first) {
      figures.step_back = std::max(figures.step_back, previous - seconds);
      figures.step_forward = std::max(figures.step_forward, seconds - previous);
    }
    previous = seconds;
    first = false;
    const std::size_t window = pcr.packet * 188 / window_bytes;
    const double lead = seconds - pcr.arrival;
    if (leads.size() <= window) leads.resize(window + 1, -1e300);
    leads[window] = std::max(leads[window], lead);
  }
  std::vector<double> spans;
  for (std::size_t w = 0; w + SPAN <= leads.size(); ++w)
    spans.push_back(
        *std::max_element(leads.begin() + static_cast<long>(w), leads.begin() + static_cast<long>(w + SPAN)));
  for (double span : spans) figures.drift = std::max(figures.drift, std::abs(span - spans.front()));
  for (double lead : leads) figures.leads += " " + std::to_string(std::lround((lead - leads.front()) * 1000));
  return figures;
}

// One stream's pictures or audio frames as ffprobe reads them, in the
// file's order, with the play each came in.
struct ProbedPacket {
  std::size_t play;
  long pts, duration;
};
struct ProbedStream {
  std::string type;  // ffprobe's codec type: video, audio, data
  std::string codec;
  std::vector<ProbedPacket> packets;
};
using Probed = std::map<std::string, ProbedStream>;  // by stream index

Probed probe(const std::string& path, std::size_t play_bytes) {
  Probed streams;
  for (auto& stream : TestSupport::ffprobe_entries(path, "stream=index,codec_type,codec_name")) {
    streams[stream["index"]].type = stream["codec_type"];
    streams[stream["index"]].codec = stream["codec_name"];
  }
  for (auto& packet : TestSupport::ffprobe_entries(path, "packet=stream_index,pts,duration,pos")) {
    auto& stream = streams[packet["stream_index"]].packets;
    if (packet["pts"] == "N/A") {
      ADD_FAILURE() << "stream " << packet["stream_index"] << " packet " << stream.size() << " without time stamps";
      continue;
    }
    // The frames of an audio PES after its first have no position of their
    // own; they came in the same play.
    const std::size_t play = packet["pos"] != "N/A" ? std::stoul(packet["pos"]) / play_bytes
                             : stream.empty()       ? 0
                                                    : stream.back().play;
    const long duration = packet["duration"] == "N/A" ? 0 : std::stol(packet["duration"]);
    stream.push_back({play, std::stol(packet["pts"]), duration});
  }
  return streams;
}

// A stream's most common step between pictures or sounds, in presentation
// order: its frame; for a single one, its duration.
long frame_of(const std::vector<ProbedPacket>& packets) {
  if (packets.size() == 1) return packets.front().duration;
  std::vector<long> pts;
  for (const ProbedPacket& p : packets) pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  std::map<long, int> steps;
  for (std::size_t i = 1; i < pts.size(); ++i) ++steps[pts[i] - pts[i - 1]];
  long frame = 0;
  int most = 0;
  for (const auto& [step, count] : steps)
    if (count > most) std::tie(frame, most) = std::tie(step, count);
  return frame;
}

// Its mean step: a frame, which need not be a whole number of ticks
// (1501.5 at 59.94 fps).
double mean_frame(const std::vector<ProbedPacket>& packets) {
  if (packets.size() < 2) return static_cast<double>(frame_of(packets));
  const auto [first, last] =
      std::minmax_element(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
  return static_cast<double>(last->pts - first->pts) / static_cast<double>(packets.size() - 1);
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Ticks of 90 kHz, and in seconds.
std::string ticks_text(long ticks) {
  char text[64];
  std::snprintf(text, sizeof text, "%ld ticks (%.3f s)", ticks, static_cast<double>(ticks) / 90000);
  return text;
}

// Each play's PES carry the first play's stamps (the clip's: the first
// play goes out untouched) moved by one shift, the first video stream's,
// whatever stream they belong to: the shifts, by play. `stream_types`:
// the clip's, by PID, to name a stream that strays.
std::vector<long> expect_one_shift_per_play(const std::string& bytes, std::size_t play_bytes, int plays,
                                            const std::map<unsigned, std::uint8_t>& stream_types,
                                            std::vector<std::string>& faults) {
  struct Stamps {
    long pts, dts;  // dts -1: none
  };
  struct Stream {
    std::uint8_t stream_id = 0;
    std::vector<std::vector<Stamps>> by_play;
  };
  std::map<unsigned, Stream> streams;  // by PID
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    TestSupport::PesStart pes;
    if (!TestSupport::read_pes_start(packet, pes) || pes.pts < 0) continue;
    Stream& stream = streams[(packet[1] & 0x1Fu) << 8 | packet[2]];
    stream.stream_id = pes.stream_id;
    stream.by_play.resize(static_cast<std::size_t>(plays));
    stream.by_play[at / play_bytes].push_back({static_cast<long>(pes.pts), static_cast<long>(pes.dts)});
  }
  std::vector<long> shifts(static_cast<std::size_t>(plays), 0);
  if (streams.empty()) return shifts;
  auto video =
      std::find_if(streams.begin(), streams.end(), [](auto& s) { return (s.second.stream_id & 0xF0) == 0xE0; });
  if (video == streams.end()) video = streams.begin();
  for (std::size_t play = 1; play < shifts.size(); ++play) {
    const auto& by_play = video->second.by_play;
    if (!by_play[play].empty() && !by_play[0].empty()) shifts[play] = by_play[play][0].pts - by_play[0][0].pts;
  }

  for (const auto& [pid, stream] : streams) {
    const auto type = stream_types.find(pid);
    const std::string which = "PID " + hex(pid) + " (stream id " + hex(stream.stream_id) + ", stream type " +
                              (type == stream_types.end() ? "?" : hex(type->second)) + ")";
    const std::vector<Stamps>& own = stream.by_play[0];
    std::string first;  // the first stray play
    int strays = 0;
    for (std::size_t play = 1; play < stream.by_play.size(); ++play) {
      const std::vector<Stamps>& sent = stream.by_play[play];
      std::string stray;
      if (sent.size() != own.size()) stray = std::to_string(sent.size()) + " PES, not " + std::to_string(own.size());
      for (std::size_t k = 0; k < own.size() && stray.empty(); ++k) {
        const long pts_moved = sent[k].pts - own[k].pts, dts_moved = sent[k].dts - own[k].dts;
        const bool dts_kept = (sent[k].dts < 0) == (own[k].dts < 0) && (sent[k].dts < 0 || dts_moved == shifts[play]);
        if (pts_moved == shifts[play] && dts_kept) continue;
        stray = "PES " + std::to_string(k) + ": PTS moved by " + ticks_text(pts_moved) + ", DTS by " +
                (sent[k].dts < 0 && own[k].dts < 0 ? "none" : ticks_text(dts_moved)) + "; the video's by " +
                ticks_text(shifts[play]) + ", " + ticks_text(pts_moved - shifts[play]) + " off";
      }
      if (stray.empty()) continue;
      if (strays++ == 0) first = "play " + std::to_string(play) + ", " + stray;
    }
    if (strays > 0)
      faults.push_back(which + " did not move with the video in " + std::to_string(strays) + " of " +
                       std::to_string(plays - 1) + " loops; first in " + first);
  }
  return shifts;
}

// At each loop, each stream's earliest picture or sound (as ffprobe reads
// them, audio frames one by one) follows the latest of the play before by
// at least its length, and the first video stream's by whole frames. A
// private track's stamps mark no frames.
void expect_joins(const Probed& capture, const std::vector<long>& shifts, std::vector<std::string>& faults) {
  bool first_video = true;
  for (const auto& [index, stream] : capture) {
    const bool video = stream.type == "video";
    if (!video && stream.type != "audio") continue;
    std::vector<ProbedPacket> own;
    for (const ProbedPacket& p : stream.packets)
      if (p.play == 0) own.push_back(p);
    if (own.empty()) {
      faults.push_back("stream " + index + " (" + stream.codec + ") has nothing in the first play");
      continue;
    }
    const long frame = frame_of(own);
    // Where a frame is no whole number of ticks, its stamps are rounded,
    // and a step that is a frame may be off the mean by a fraction of a
    // tick, at every frame.
    const double mean = mean_frame(own), slack = std::abs(mean - static_cast<double>(frame));
    long latest = own.front().pts, length = 0;
    for (const ProbedPacket& p : own) {
      if (p.pts >= latest) {
        latest = p.pts;
        length = p.duration > 0 ? p.duration : frame;
      }
    }
    const long earliest =
        std::min_element(own.begin(), own.end(), [](auto& a, auto& b) { return a.pts < b.pts; })->pts;
    // Each fault once, with the loops it came at.
    std::map<std::string, std::vector<std::size_t>> loops;
    for (std::size_t play = 1; play < shifts.size(); ++play) {
      const long gap = (earliest + shifts[play]) - (latest + shifts[play - 1]);
      const std::string joined = "joined after " + ticks_text(gap);
      if (static_cast<double>(gap) + std::ceil(slack) < static_cast<double>(length))
        loops[joined + ", under its last frame's " + std::to_string(length)].push_back(play);
      const double frames = mean > 0 ? std::round(static_cast<double>(gap) / mean) : 0;
      if (video && first_video && mean > 0 &&
          std::abs(static_cast<double>(gap) - frames * mean) > frames * slack + std::ceil(slack))
        loops[joined + ", not whole frames of " + std::to_string(mean)].push_back(play);
    }
    for (const auto& [fault, at] : loops) {
      std::string which;
      for (std::size_t play : at) which += (which.empty() ? "" : ",") + std::to_string(play);
      faults.push_back("stream " + index + " (" + stream.codec + ") " + fault + " at loops " + which + " of " +
                       std::to_string(shifts.size() - 1));
    }
    if (video) first_video = false;
  }
}

// All that ffmpeg says when it decodes a file, except its own statistics.
std::string decoding_warnings(const std::string& path) {
  std::string output;
  // One decoding thread: ffmpeg warns of more threads than a small
  // picture's slices.
  TestSupport::run_command("ffmpeg -hide_banner -nostdin -v warning -threads 1 -i " + quoted(path) + " -f null -",
                           output);
  return output;
}

// Everything wrong with one clip's capture, cut to its whole plays.
// `timed`: sender and receiver ran at real-time priority, so that the
// PCR's keeping to the arrival clock is the sender's own, and is checked.
std::vector<std::string> check_capture(const LoopedClip& clip, TestSupport::ReceivedRun capture,
                                       const std::string& path, bool timed) {
  std::vector<std::string> faults;
  const std::size_t play = clip.bytes.size();
  capture.bytes.resize(static_cast<std::size_t>(clip.plays) * play);
  std::ofstream(path, std::ios::binary) << capture.bytes;
  const TestSupport::TsInspection seen = TestSupport::inspect_ts(capture.bytes);
  if (seen.packets * 188 != capture.bytes.size()) faults.push_back("not whole packets");
  if (!seen.continuity_errors.empty())
    faults.push_back(std::to_string(seen.continuity_errors.size()) + " continuity errors, first " +
                     seen.continuity_errors.front());
  const ClockFigures figures = clock_figures(capture, clip.window_bytes);
  std::cout << clip.recipe.name << ": " << clip.plays - 1 << " loops, PCR minus arrival moved by up to "
            << figures.drift * 1000 << " ms, PCR steps back " << figures.step_back * 1000 << " ms and forward "
            << figures.step_forward * 1000 << " ms at most\n";
  if (timed && figures.drift > DRIFT_LIMIT)
    faults.push_back("PCR minus arrival moved by " + std::to_string(figures.drift) + " s; by window, in ms:" +
                     figures.leads);
  if (figures.step_back > 0) faults.push_back("a PCR stepped back by " + std::to_string(figures.step_back));
  // As seconds read from 27 MHz ticks. A clip of a variable rate paced
  // without an index by its mean rate may take longer over its last PCR.
  if (clip.constant_rate && figures.step_forward > STEP_LIMIT + 1e-6)
    faults.push_back("a PCR stepped forward by " + std::to_string(figures.step_forward));
  auto warnings = std::async(std::launch::async, decoding_warnings, path);
  const std::vector<long> shifts = expect_one_shift_per_play(capture.bytes, play, clip.plays,
                                                             TestSupport::inspect_ts(clip.bytes).stream_types, faults);
  expect_joins(probe(path, play), shifts, faults);
  if (const std::string said = warnings.get(); !said.empty()) faults.push_back("ffmpeg says: " + said);
  return faults;
}

class LoopedClipsSorvend : public ::testing::Test {
protected:
  const TestSupport::TempDir& dir() const { return sorvend.dir(); }

  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
};

TEST_F(LoopedClipsSorvend, EveryEncodeLoopsInOrderAndOnTime) {
  ::mkdir((dir() / "media").c_str(), 0755);
  ::mkdir((dir() / "streams").c_str(), 0755);
  const std::vector<LoopedClip> clips = make_clips(dir());
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(clips.empty());

  const std::string modes = "<normal play='yes'/><trick mode='yes'/>";
  const std::string output = "<udp id='filtered'><filters><ts-timing-adjust>" + modes +
                             "</ts-timing-adjust><ts-cc-adjust>" + modes + "</ts-cc-adjust><ts-pat-pmt-adjust>" +
                             modes + "</ts-pat-pmt-adjust></filters></udp>";
  std::vector<std::unique_ptr<TestSupport::UdpReceiver>> receivers;
  std::string assets, playlists, streams;
  double longest = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const LoopedClip& clip = clips[i];
    // The rate a user gives an asset, which its index, when it has one
    // that times it, overrides.
    const std::string rate = clip.constant_rate || clip.recipe.index == Index::NONE
                                 ? " rate='" + std::to_string(clip.recipe.rate) + "'"
                                 : "";
    // Room in the kernel for the whole capture: a receiver the machine holds
    // back must lose no datagram.
    const double capture_bytes = static_cast<double>(clip.plays) * static_cast<double>(clip.bytes.size());
    receivers.push_back(
        std::make_unique<TestSupport::UdpReceiver>(TestSupport::UdpReceiver::room_for(2 * capture_bytes, 1316)));
    const std::string id = std::to_string(i);
    assets += "<asset id='" + id + "' file='" + clip.recipe.name + "'" + rate + "/>";
    playlists += "<playlist id='loop" + id + "' loop='yes'><content>" + id + "</content></playlist>";
    const std::string to = "<destination address='127.0.0.1' port='" + std::to_string(receivers.back()->port()) + "'/>";
    streams += "<stream id='s" + id + "' content='loop" + id + "' output='filtered'>" + to + "</stream>";
    longest = std::max(longest, clip.seconds * (clip.plays + 1));
  }
  dir().write("media/assets.xml",
              "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  dir().write("streams/s.xml", "<streams>" + streams + "</streams>");
  const std::string files = "' pattern='*.xml'/>";
  // What is measured is how the data leaves a sender that keeps its pace
  // and what reaches a receiver that takes all of it; a machine busy with
  // other work would hold either back by any amount. So both run at
  // real-time priority where the test may give them that (as root):
  // sorvend inherits this thread's as it starts, and sleeps between its
  // sends; this thread receives and sleeps in poll. The checks, and the
  // programs they run, go at normal priority (RealTimeChildren::leave).
  const TestSupport::RealTimeChildren priority;
  // Without it a busy machine holds a sender back by any amount, and the
  // PCR against the arrivals says how busy it was, not how the clock keeps.
  if (!priority.taken())
    std::cout << "Real-time priority refused: PCR minus arrival is printed, not checked\n";
  // Where real-time priority is refused (a container, say), a busy machine
  // holds sorvend's threads back, and the group is set as for such a one:
  // - a read buffer holds one play of a clip at most, and each one spent
  //   takes a turn of the stream thread and the main thread to fill again,
  //   so a clip of one picture keeps its rate only while that turn takes
  //   under 40 ms with two buffers; eight take eight plays a turn, and
  //   smaller ones keep the memory used as it was (a faster stream's
  //   buffers must still hold seconds: its data running out costs time);
  // - one thread for every stream gets one thread's share of the machine
  //   for all of them; four streams a thread share it out;
  // - a thread that wakes late sends a stream's backlog in bursts, each at
  //   most the burst length in datagrams and a period after the last: a
  //   longer burst lets a 4 Mbit/s stream catch up after late wakes.
  const std::string group =
      "<group><threads streams='4'/><burst length='64'/><buffer size='1048576' count='8'/></group>";
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups>" + group + "</groups>\n  <inputs><file/></inputs>\n  <outputs>" + output + "</outputs>\n" +
      "  <directory><config-files><search directory='" + dir() / "media/" + files + "</config-files></directory>\n" +
      "  <controllers><permanent><search directory='" + dir() / "streams" + files + "</permanent></controllers>\n"));

  // Each clip's plays; the streams send in real time, so the wait is
  // bounded by twice that. A clip's capture is checked as soon as it is
  // whole, while the longer ones are still coming.
  std::vector<TestSupport::ReceivedRun> captures(clips.size());
  std::vector<std::uint32_t> dropped(clips.size(), 0);  // by the receivers' kernel, for want of room
  std::vector<std::future<std::vector<std::string>>> checks(clips.size());
  auto wanted = [&](std::size_t i) { return static_cast<std::size_t>(clips[i].plays) * clips[i].bytes.size(); };
  const auto deadline = Clock::now() + std::chrono::duration<double>(2 * longest + 30);
  for (;;) {
    std::vector<pollfd> waits;
    std::vector<std::size_t> short_of_wanted;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      if (checks[i].valid()) continue;
      if (captures[i].bytes.size() >= wanted(i)) {
        // The stream loops on: its receiver keeps its port with the least
        // room, so that the kernel throws what comes away rather than hold
        // it in the room for datagrams that every socket of the machine
        // shares.
        const int least = 0;
        ::setsockopt(receivers[i]->socket.fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
        const std::string path = dir() / ("received-" + clips[i].recipe.name);
        checks[i] = std::async(std::launch::async, [&, i, path] {
          priority.leave();
          return check_capture(clips[i], captures[i], path, priority.taken());
        });
        continue;
      }
      waits.push_back({receivers[i]->socket.fd, POLLIN, 0});
      short_of_wanted.push_back(i);
    }
    if (waits.empty() || Clock::now() > deadline) break;
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t i : short_of_wanted) {
      for (;;) {
        const TestSupport::UdpReceiver::Stamped datagram = receivers[i]->take_stamped();
        if (datagram.data.empty()) break;
        dropped[i] = std::max(dropped[i], datagram.dropped);
        captures[i].add(datagram.data, TestSupport::steady_arrival(datagram.arrived));
      }
    }
  }
  sorvend.stop();

  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i].recipe.name);
    EXPECT_EQ(dropped[i], 0u) << "datagrams the receiver's kernel dropped for want of room";
    if (!checks[i].valid()) {
      ADD_FAILURE() << captures[i].bytes.size() << " bytes received of " << wanted(i);
      continue;
    }
    for (const std::string& fault : checks[i].get()) ADD_FAILURE() << clips[i].recipe.name << ": " << fault;
  }
  // Stream i is s<i>, asset i.
  if (HasFailure()) std::cout << "sorvend's log:\n" << sorvend.log();
  // What ran is checked above; the run's summary must not count the clock
  // as checked.
  if (!priority.taken()) GTEST_SKIP() << "real-time priority refused: PCR minus arrival was printed, not checked";
}

}  // namespace
}  // namespace LoopedClips
