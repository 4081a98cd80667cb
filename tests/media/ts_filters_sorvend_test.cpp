// sorvend as a real process playing looped playlists into UDP sockets
// through an output with the three transport-stream filters: over several
// loops the receiver sees one unbroken stream, as ffmpeg reads it, whether
// the playlist alternates two short clips (and, through a plain output,
// does not) or loops one clip cut the way users cut clips, and AC-3 sound
// stays with its pictures.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/index2_builder.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

namespace {

using Halvern::Index2::Block;
using Halvern::Index2::Testing::build_index;
using Halvern::Index2::Testing::make_block;
using Clock = std::chrono::steady_clock;

constexpr int MUX_RATE = 1000000;
constexpr int CUT_MUX_RATE = 4000000;
constexpr int LOOPS = 3;

// What one receiver got.
struct Capture : TestSupport::ReceivedRun {
  // Drops what came after the last whole play of `play` bytes: the
  // receiver stopped listening part-way through a PES, which ffmpeg would
  // call corrupt.
  void keep_whole_plays(std::size_t play) { bytes.resize(bytes.size() / play * play); }
};

// At least `wanted` bytes from each receiver, or what came until nothing
// more did for 15 s. The start of a sanitized sorvend, which a busy machine
// makes slow, is waited for longer: 60 s until the first datagram.
std::vector<Capture> receive(const std::vector<TestSupport::UdpReceiver*>& receivers, std::size_t wanted) {
  std::vector<Capture> captures(receivers.size());
  auto short_of_wanted = [&] {
    for (const Capture& capture : captures)
      if (capture.bytes.size() < wanted) return true;
    return false;
  };
  auto quiet_since = Clock::now();
  bool any = false;
  while (short_of_wanted() && Clock::now() - quiet_since < std::chrono::seconds(any ? 15 : 60)) {
    std::vector<pollfd> waits;
    for (auto* receiver : receivers) waits.push_back({receiver->socket.fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      TestSupport::UdpReceiver::Stamped datagram = receivers[i]->take_stamped();
      if (datagram.data.empty()) continue;
      captures[i].add(datagram.data, datagram.arrived);
      any = true;
      quiet_since = Clock::now();
    }
  }
  return captures;
}

// The PCR only moves forward: never less than the packets between take at
// the mux rate, and beyond that only by the real time between their
// arrivals (a sender that falls behind may send a splice late), plus a
// frame or so where a loop's pictures outlast its packets.
void expect_pcr_runs_on(const Capture& capture, const TestSupport::TsInspection& seen, int mux_rate) {
  ASSERT_GE(seen.pcrs.size(), 2u);
  for (std::size_t i = 1; i < seen.pcrs.size(); ++i) {
    const auto& [packet, pcr] = seen.pcrs[i];
    const auto& [last_packet, last_pcr] = seen.pcrs[i - 1];
    const double step = pcr - last_pcr;
    const double due = static_cast<double>((packet - last_packet) * 188 * 8) / mux_rate;
    const double arrival = capture.arrival_of_packet(packet) - capture.arrival_of_packet(last_packet);
    EXPECT_GE(step, due - 0.001) << "PCR " << i;
    EXPECT_LT(step, std::max(due, arrival) + 0.2) << "PCR " << i << ", arrived " << arrival << " s later";
  }
}

// What ffmpeg says when a receiver's clock or counters jump or its data is
// damaged: remuxing the file (the demuxer's continuity and discontinuity
// checks, at debug level) and decoding it (a decoded frame whose time stamp
// does not rise).
std::vector<std::string> ffmpeg_complaints(const std::string& path) {
  struct Reading {
    std::string command;
    std::vector<const char*> signs;
  } const readings[] = {
      {"ffmpeg -hide_banner -nostdin -v debug -i '" + path + "' -c copy -f mpegts -y /dev/null",
       {"timestamp discontinuity", "onotonous", "onotonic", "corrupt", "Continuity check"}},
      {"ffmpeg -hide_banner -nostdin -v warning -i '" + path + "' -f null -",
       {"discontinuity", "onotonous", "onotonic", "corrupt", "ontinuity"}},
  };
  std::vector<std::string> complaints;
  for (const Reading& reading : readings) {
    std::string output;
    TestSupport::run_command(reading.command, output);
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      for (const char* sign : reading.signs)
        if (line.find(sign) != std::string::npos) complaints.push_back(line);
      start = end + 1;
    }
  }
  return complaints;
}

// What ffmpeg and ffprobe make of a received file: ffmpeg's complaints and
// each stream's DTS by its index.
struct Reading {
  std::vector<std::string> complaints;
  std::map<std::string, std::vector<long>> dts;
};

Reading read_received(const std::string& path) {
  Reading reading{ffmpeg_complaints(path), {}};
  for (auto& packet : TestSupport::ffprobe_entries(path, "packet=stream_index,dts"))
    if (packet["dts"] != "N/A") reading.dts[packet["stream_index"]].push_back(std::stol(packet["dts"]));
  return reading;
}

// What a receiver of a filtered output must see: whole packets, unbroken
// counters, a PCR that runs on, nothing for ffmpeg to complain about, and
// each stream's DTS only rising.
void expect_unbroken(const Capture& capture, int mux_rate, const Reading& reading) {
  const TestSupport::TsInspection seen = TestSupport::inspect_ts(capture.bytes);
  EXPECT_EQ(seen.packets * 188, capture.bytes.size());
  EXPECT_TRUE(seen.continuity_errors.empty())
      << seen.continuity_errors.size() << ", first " << seen.continuity_errors.front();
  expect_pcr_runs_on(capture, seen, mux_rate);
  EXPECT_TRUE(reading.complaints.empty()) << reading.complaints.size() << ", first " << reading.complaints.front();
  EXPECT_GE(reading.dts.size(), 2u);
  for (const auto& [stream, dts] : reading.dts) {
    ASSERT_GT(dts.size(), 10u);
    for (std::size_t i = 1; i < dts.size(); ++i)
      EXPECT_GT(dts[i], dts[i - 1]) << "stream " << stream << " packet " << i;
  }
}

const std::string BOTH_MODES = "<normal play='yes'/><trick mode='yes'/>";
const std::string FILTERED_OUTPUT =
    "<udp id='filtered'><filters><ts-timing-adjust>" + BOTH_MODES + "</ts-timing-adjust><ts-cc-adjust>" + BOTH_MODES +
    "</ts-cc-adjust><ts-pat-pmt-adjust>" + BOTH_MODES + "</ts-pat-pmt-adjust></filters></udp>\n";

class TSFiltersSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir((dir() / "media").c_str(), 0755);
    ::mkdir((dir() / "streams").c_str(), 0755);
  }

  // A clip of 0.6 s with video and audio at a constant mux rate, and its
  // index; `service` sets the program number, so the two clips differ in
  // their PAT and PMT but not in their versions.
  void make_clip(const std::string& name, int service) {
    std::string output;
    const std::string command =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.6 -c:v mpeg2video -g 12 -b:v 400k -maxrate 400k "
        "-bufsize 200k -c:a mp2 -b:a 64k -mpegts_service_id " +
        std::to_string(service) + " -muxrate " + std::to_string(MUX_RATE) + " -f mpegts '" + dir() / ("media/" + name) +
        "'";
    ASSERT_EQ(TestSupport::run_command(command, output), 0) << output;
    clip_sizes.push_back(index_clip(name, MUX_RATE));
  }

  // Clips cut the way users cut clips, one for each entry of `codecs`
  // (its video and audio encoders): the first half second of a source,
  // its streams copied at a constant mux rate; with their indexes. One
  // ffmpeg makes every source and one cuts every clip.
  void cut_clips(const std::vector<std::pair<std::string, std::string>>& codecs) {
    std::string make =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -t 1 -f lavfi -i testsrc=size=176x144:rate=25 "
        "-t 1 -f lavfi -i sine=frequency=440:sample_rate=48000";
    std::string cut = "ffmpeg -hide_banner -nostdin -loglevel error -y";
    std::string cuts;
    for (std::size_t i = 0; i < codecs.size(); ++i) {
      const auto& [name, encoders] = codecs[i];
      const std::string source = dir() / (name + ".source.ts");
      make += " -map 0 -map 1 " + encoders + " -f mpegts '" + source + "'";
      cut += " -i '" + source + "'";
      cuts += " -t 0.5 -map " + std::to_string(i) + " -c copy -muxrate " + std::to_string(CUT_MUX_RATE) +
              " -f mpegts '" + dir() / ("media/" + name) + "'";
    }
    std::string output;
    ASSERT_EQ(TestSupport::run_command(make, output), 0) << output;
    ASSERT_EQ(TestSupport::run_command(cut + cuts, output), 0) << output;
    for (const auto& entry : codecs) clip_sizes.push_back(index_clip(entry.first, CUT_MUX_RATE));
  }

  // An index of the clip in media/ with an access point every 100 packets,
  // timed by its mux rate; the clip's size.
  std::size_t index_clip(const std::string& name, int mux_rate) const {
    const std::size_t size = TestSupport::read_file(dir() / ("media/" + name)).size();
    std::vector<Block> blocks;
    for (std::uint64_t offset = 0; offset < size; offset += 18800)
      blocks.push_back(
          make_block(0, offset, static_cast<double>(offset) * 8 / mux_rate, Block::FLAG_NEW_NPT | Block::FLAG_INTRA));
    blocks.push_back(make_block(0, size, static_cast<double>(size) * 8 / mux_rate, Block::FLAG_NEW_NPT));
    dir().write("media/" + name + ".hvi2", build_index(256, blocks));
    return size;
  }

  // sorvend with the config-files directory in media/, the permanent
  // streams of `streams` and the outputs.
  void start(const std::string& streams, const std::string& outputs) {
    dir().write("streams/s.xml", "<streams>" + streams + "</streams>");
    const std::string files = "' pattern='*.xml'/>";
    sorvend.start(TestSupport::SorvendProcess::foreground_config(
        "  <groups><group/></groups>\n  <inputs><file/></inputs>\n  <outputs>\n" + outputs + "  </outputs>\n" +
        "  <directory><config-files><search directory='" + dir() / "media/" + files + "</config-files></directory>\n" +
        "  <controllers><permanent><search directory='" + dir() / "streams" + files + "</permanent></controllers>\n"));
  }

  static std::string stream(const std::string& id, const std::string& content, const std::string& output,
                            const TestSupport::UdpReceiver& receiver) {
    return "<stream id='" + id + "' content='" + content + "' output='" + output +
           "'><destination address='127.0.0.1' port='" + std::to_string(receiver.port()) + "'/></stream>";
  }

  const TestSupport::TempDir& dir() const { return sorvend.dir(); }

  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
  std::vector<std::size_t> clip_sizes;  // of the clips made, in order
};

TEST_F(TSFiltersSorvend, ALoopedPlaylistReachesTheReceiverAsOneUnbrokenStream) {
  make_clip("a.ts", 1);
  make_clip("b.ts", 2);
  ASSERT_FALSE(HasFatalFailure());
  dir().write("media/assets.xml",
              "<directory><assets><asset id='a' file='a.ts'/><asset id='b' file='b.ts'/></assets>"
              "<playlists><playlist id='loop' loop='yes'><content>a</content><content>b</content></playlist>"
              "</playlists></directory>");

  TestSupport::UdpReceiver filtered, plain;
  start(stream("filtered", "loop", "filtered", filtered) + stream("plain", "loop", "plain", plain),
        "    " + FILTERED_OUTPUT + "    <udp id='plain'/>\n");

  // Several loops of both clips, each at its own rate.
  const std::size_t playlist = clip_sizes[0] + clip_sizes[1];
  const std::size_t wanted = LOOPS * playlist + playlist / 2;
  std::vector<Capture> captures = receive({&filtered, &plain}, wanted);
  sorvend.stop();
  ASSERT_GE(captures[0].bytes.size(), wanted) << sorvend.log();
  ASSERT_GE(captures[1].bytes.size(), wanted);
  for (Capture& capture : captures) capture.keep_whole_plays(playlist);

  expect_unbroken(captures[0], MUX_RATE, read_received(dir().write("filtered.ts", captures[0].bytes)));
  // Every change of the tables comes with a new version.
  const TestSupport::TsInspection seen = TestSupport::inspect_ts(captures[0].bytes);
  EXPECT_TRUE(seen.unannounced_changes.empty()) << seen.unannounced_changes.front();
  EXPECT_GE(seen.pat_versions.size(), static_cast<std::size_t>(2 * LOOPS - 1));
  for (const auto& [pid, versions] : seen.pmt_versions)
    EXPECT_GE(versions.size(), static_cast<std::size_t>(2 * LOOPS - 1)) << pid;

  // Without the filters the same receiver sees every loop and item change.
  const TestSupport::TsInspection raw = TestSupport::inspect_ts(captures[1].bytes);
  EXPECT_FALSE(raw.continuity_errors.empty());
  EXPECT_FALSE(raw.unannounced_changes.empty());
  EXPECT_FALSE(ffmpeg_complaints(dir().write("plain.ts", captures[1].bytes)).empty());
}

// A clip cut with ffmpeg -t sends its last frames' packets early, so its
// pictures outlast its packets: looped with the PCR running on, the first
// frame of each loop would come less than a frame after the last one.
TEST_F(TSFiltersSorvend, EveryStreamsTimeStampsRiseAcrossTheLoopsOfACutClip) {
  const std::vector<std::pair<std::string, std::string>> clips = {
      {"mpeg2.ts", "-c:v mpeg2video -c:a mp2"},
      {"h264.ts", "-c:v libx264 -c:a aac"},
  };
  cut_clips(clips);
  ASSERT_FALSE(HasFatalFailure());
  std::string assets, playlists, streams;
  std::size_t wanted = 0;
  TestSupport::UdpReceiver receivers[2];
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // The first play, three loops and half of a fifth play.
    wanted = std::max(wanted, (LOOPS + 1) * clip_sizes[i] + clip_sizes[i] / 2);
    const std::string id = std::to_string(i);
    assets += "<asset id='" + id + "' file='" + clips[i].first + "'/>";
    playlists += "<playlist id='loop" + id + "' loop='yes'><content>" + id + "</content></playlist>";
    streams += stream("s" + id, "loop" + id, "filtered", receivers[i]);
  }
  dir().write("media/assets.xml",
              "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  start(streams, "    " + FILTERED_OUTPUT);

  std::vector<Capture> captures = receive({&receivers[0], &receivers[1]}, wanted);
  sorvend.stop();
  std::vector<std::future<Reading>> readings;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    ASSERT_GE(captures[i].bytes.size(), wanted) << clips[i].first << "\n" << sorvend.log();
    captures[i].keep_whole_plays(clip_sizes[i]);
    readings.push_back(
        std::async(std::launch::async, read_received, dir().write("received-" + clips[i].first, captures[i].bytes)));
  }
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i].first);
    expect_unbroken(captures[i], CUT_MUX_RATE, readings[i].get());
  }
}

// AC-3 travels in private stream 1, whose PES headers hold their stamps as
// audio's do: at every loop of an H.264 + AC-3 clip the sound's stamps move
// by the same shift as the pictures', and its first sound follows the last
// one before the loop by at least its length.
TEST_F(TSFiltersSorvend, AC3SoundMovesWithItsPicturesAtEveryLoop) {
  constexpr int PLAYS = 3;
  std::string output;
  ASSERT_EQ(TestSupport::run_command(
                "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=30000/1001 "
                "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -g 30 -b:v 300k -maxrate 300k "
                "-bufsize 300k -c:a ac3 -b:a 128k -muxrate " +
                    std::to_string(MUX_RATE) + " -f mpegts '" + dir() / "media/ac3.ts" + "'",
                output),
            0)
      << output;
  const std::size_t play = index_clip("ac3.ts", MUX_RATE);
  dir().write("media/assets.xml",
              "<directory><assets><asset id='a' file='ac3.ts'/></assets>"
              "<playlists><playlist id='loop' loop='yes'><content>a</content></playlist></playlists></directory>");
  TestSupport::UdpReceiver receiver;
  start(stream("s", "loop", "filtered", receiver), "    " + FILTERED_OUTPUT);
  std::vector<Capture> captures = receive({&receiver}, PLAYS * play);
  sorvend.stop();
  ASSERT_GE(captures[0].bytes.size(), PLAYS * play) << sorvend.log();
  captures[0].keep_whole_plays(play);
  captures[0].bytes.resize(PLAYS * play);
  const std::string path = dir().write("received-ac3.ts", captures[0].bytes);
  expect_unbroken(captures[0], MUX_RATE, read_received(path));

  // The PTS of each PES, by PID and play; the first play goes out untouched.
  std::map<unsigned, std::vector<std::vector<std::int64_t>>> stamps;
  for (std::size_t at = 0; at < captures[0].bytes.size(); at += 188) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(captures[0].bytes.data() + at);
    const std::int64_t pts = TestSupport::pts_ticks(packet);
    if (pts < 0) continue;
    auto& by_play = stamps[(packet[1] & 0x1Fu) << 8 | packet[2]];
    by_play.resize(PLAYS);
    by_play[at / play].push_back(pts);
  }
  ASSERT_EQ(stamps.size(), 2u);  // pictures on 0x100, sound on 0x101
  const auto& pictures = stamps[0x100];
  for (std::size_t p = 1; p < PLAYS; ++p) {
    const std::int64_t shift = pictures[p].front() - pictures[0].front();
    EXPECT_GT(shift, 0) << "play " << p;
    for (const auto& [pid, by_play] : stamps) {
      ASSERT_EQ(by_play[p].size(), by_play[0].size()) << "PID " << pid << " play " << p;
      std::size_t moved_otherwise = 0;
      for (std::size_t k = 0; k < by_play[0].size(); ++k) moved_otherwise += by_play[p][k] - by_play[0][k] != shift;
      EXPECT_EQ(moved_otherwise, 0u) << "PID " << pid << " play " << p << ": of " << by_play[0].size()
                                     << " PES, the first moved by " << by_play[p][0] - by_play[0][0] << ", not "
                                     << shift;
    }
  }

  // The sound's frames one by one, as ffprobe reads them; those after the
  // first of a PES have no position of their own and came in its play.
  std::vector<std::size_t> play_of;
  std::vector<long> pts, duration;
  for (auto& frame : TestSupport::ffprobe_entries(path, "packet=pts,duration,pos", "-select_streams a:0")) {
    play_of.push_back(frame["pos"] != "N/A" ? std::stoul(frame["pos"]) / play : play_of.empty() ? 0 : play_of.back());
    pts.push_back(std::stol(frame["pts"]));
    duration.push_back(std::stol(frame["duration"]));
  }
  std::size_t joins = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    if (play_of[i] == play_of[i - 1]) continue;
    ++joins;
    EXPECT_GE(pts[i], pts[i - 1] + duration[i - 1]) << "loop " << play_of[i];
  }
  EXPECT_EQ(joins, static_cast<std::size_t>(PLAYS - 1));
}

}  // namespace
