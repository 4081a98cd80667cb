// sorvend as a real process playing a looped playlist of two short clips
// into UDP sockets, once through an output with the three transport-stream
// filters and once through a plain one: over several loops the receiver of
// the filtered output sees one unbroken stream, as ffmpeg reads it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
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
constexpr int LOOPS = 3;

// What one receiver got: the bytes, and when each datagram came by the
// kernel's stamp, so that a reader held back by a busy machine moves none.
struct Capture {
  std::string bytes;
  std::vector<std::pair<std::size_t, double>> arrivals;  // byte offset, seconds

  void add(const TestSupport::UdpReceiver::Stamped& datagram) {
    arrivals.emplace_back(bytes.size(), datagram.arrived);
    bytes += datagram.data;
  }
  double arrival_of_packet(std::size_t packet) const {
    double at = 0;
    for (const auto& [start, seconds] : arrivals) {
      if (start > packet * 188) break;
      at = seconds;
    }
    return at;
  }
};

// Messages ffmpeg writes when a receiver's clock or counters jump.
std::vector<std::string> ffmpeg_complaints(const std::string& path) {
  std::string output;
  TestSupport::run_command("ffmpeg -hide_banner -nostdin -v debug -i '" + path + "' -c copy -f mpegts -y /dev/null",
                           output);
  std::vector<std::string> complaints;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    for (const char* sign : {"timestamp discontinuity", "onotonous", "onotonic", "corrupt", "Continuity check"})
      if (line.find(sign) != std::string::npos) complaints.push_back(line);
    start = end + 1;
  }
  return complaints;
}

// Stream index -> the DTS of its packets, as ffprobe reads them.
std::map<std::string, std::vector<long>> dts_by_stream(const std::string& path) {
  std::map<std::string, std::vector<long>> dts;
  for (auto& packet : TestSupport::ffprobe_entries(path, "packet=stream_index,dts"))
    if (packet["dts"] != "N/A") dts[packet["stream_index"]].push_back(std::stol(packet["dts"]));
  return dts;
}

class TSFiltersSorvend : public ::testing::Test {
protected:
  // A clip of 0.6 s with video and audio at a constant mux rate, and its
  // index; `service` sets the program number, so the two clips differ in
  // their PAT and PMT but not in their versions.
  void make_clip(const std::string& name, int service) {
    const std::string path = dir() / ("media/" + name);
    std::string output;
    const std::string command =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.6 -c:v mpeg2video -g 12 -b:v 400k -maxrate 400k "
        "-bufsize 200k -c:a mp2 -b:a 64k -mpegts_service_id " +
        std::to_string(service) + " -muxrate " + std::to_string(MUX_RATE) + " -f mpegts '" + path + "'";
    ASSERT_EQ(TestSupport::run_command(command, output), 0) << output;
    clip_size = TestSupport::read_file(path).size();
    std::vector<Block> blocks;
    for (std::uint64_t offset = 0; offset < clip_size; offset += 18800)
      blocks.push_back(
          make_block(0, offset, static_cast<double>(offset) * 8 / MUX_RATE, Block::FLAG_NEW_NPT | Block::FLAG_INTRA));
    blocks.push_back(make_block(0, clip_size, static_cast<double>(clip_size) * 8 / MUX_RATE, Block::FLAG_NEW_NPT));
    dir().write("media/" + name + ".hvi2", build_index(256, blocks));
  }

  const TestSupport::TempDir& dir() const { return sorvend.dir(); }

  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
  std::size_t clip_size = 0;
};

TEST_F(TSFiltersSorvend, ALoopedPlaylistReachesTheReceiverAsOneUnbrokenStream) {
  ::mkdir((dir() / "media").c_str(), 0755);
  ::mkdir((dir() / "streams").c_str(), 0755);
  make_clip("a.ts", 1);
  make_clip("b.ts", 2);
  ASSERT_FALSE(HasFatalFailure());
  dir().write("media/assets.xml",
              "<directory><assets><asset id='a' file='a.ts'/><asset id='b' file='b.ts'/></assets>"
              "<playlists><playlist id='loop' loop='yes'><content>a</content><content>b</content></playlist>"
              "</playlists></directory>");

  TestSupport::UdpReceiver filtered, plain;
  dir().write("streams/s.xml",
              "<streams>"
              "<stream id='filtered' content='loop' output='filtered'><destination address='127.0.0.1' port='" +
                  std::to_string(filtered.port()) +
                  "'/></stream>"
                  "<stream id='plain' content='loop' output='plain'><destination address='127.0.0.1' port='" +
                  std::to_string(plain.port()) +
                  "'/></stream>"
                  "</streams>");
  const std::string both = "<normal play='yes'/><trick mode='yes'/>";
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n"
      "  <inputs><file/></inputs>\n"
      "  <outputs>\n"
      "    <udp id='filtered'><filters><ts-timing-adjust>" +
      both + "</ts-timing-adjust><ts-cc-adjust>" + both + "</ts-cc-adjust><ts-pat-pmt-adjust>" + both +
      "</ts-pat-pmt-adjust></filters></udp>\n"
      "    <udp id='plain'/>\n"
      "  </outputs>\n"
      "  <directory><config-files><search directory='" +
      dir() / "media/" +
      "' pattern='*.xml'/></config-files>"
      "</directory>\n"
      "  <controllers><permanent><search directory='" +
      dir() / "streams" +
      "' pattern='*.xml'/></permanent>"
      "</controllers>\n"));

  // Several loops of both clips, each at its own rate.
  const std::size_t wanted = 2 * LOOPS * clip_size;
  Capture captures[2];
  TestSupport::UdpReceiver* receivers[2] = {&filtered, &plain};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((captures[0].bytes.size() < wanted || captures[1].bytes.size() < wanted) && Clock::now() < deadline) {
    pollfd waits[2] = {{filtered.socket.fd, POLLIN, 0}, {plain.socket.fd, POLLIN, 0}};
    if (::poll(waits, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      TestSupport::UdpReceiver::Stamped datagram = receivers[i]->take_stamped();
      if (!datagram.data.empty()) captures[i].add(datagram);
    }
  }
  sorvend.stop();
  ASSERT_GE(captures[0].bytes.size(), wanted) << sorvend.log();
  ASSERT_GE(captures[1].bytes.size(), wanted);

  const TestSupport::TsInspection seen = TestSupport::inspect_ts(captures[0].bytes);
  EXPECT_EQ(seen.packets * 188, captures[0].bytes.size());
  EXPECT_TRUE(seen.continuity_errors.empty())
      << seen.continuity_errors.size() << ", first " << seen.continuity_errors.front();
  // The PCR only moves forward: never less than the packets between take at
  // the mux rate, and beyond that only by the real time between their
  // arrivals (a sender that falls behind may send a splice late).
  ASSERT_GE(seen.pcrs.size(), 2u);
  for (std::size_t i = 1; i < seen.pcrs.size(); ++i) {
    const auto& [packet, pcr] = seen.pcrs[i];
    const auto& [last_packet, last_pcr] = seen.pcrs[i - 1];
    const double step = pcr - last_pcr;
    const double due = static_cast<double>((packet - last_packet) * 188 * 8) / MUX_RATE;
    const double arrival = captures[0].arrival_of_packet(packet) - captures[0].arrival_of_packet(last_packet);
    EXPECT_GE(step, due - 0.001) << "PCR " << i;
    EXPECT_LT(step, std::max(due, arrival) + 0.2) << "PCR " << i << ", arrived " << arrival << " s later";
  }
  // Every change of the tables comes with a new version.
  EXPECT_TRUE(seen.unannounced_changes.empty()) << seen.unannounced_changes.front();
  EXPECT_GE(seen.pat_versions.size(), static_cast<std::size_t>(2 * LOOPS - 1));
  for (const auto& [pid, versions] : seen.pmt_versions)
    EXPECT_GE(versions.size(), static_cast<std::size_t>(2 * LOOPS - 1)) << pid;

  const std::string filtered_file = dir().write("filtered.ts", captures[0].bytes);
  const std::vector<std::string> complaints = ffmpeg_complaints(filtered_file);
  EXPECT_TRUE(complaints.empty()) << complaints.size() << ", first " << complaints.front();
  for (const auto& [stream, dts] : dts_by_stream(filtered_file)) {
    ASSERT_GT(dts.size(), 10u);
    for (std::size_t i = 1; i < dts.size(); ++i)
      EXPECT_GT(dts[i], dts[i - 1]) << "stream " << stream << " packet " << i;
  }

  // Without the filters the same receiver sees every loop and item change.
  const TestSupport::TsInspection raw = TestSupport::inspect_ts(captures[1].bytes);
  EXPECT_FALSE(raw.continuity_errors.empty());
  EXPECT_FALSE(raw.unannounced_changes.empty());
  EXPECT_FALSE(ffmpeg_complaints(dir().write("plain.ts", captures[1].bytes)).empty());
}

}  // namespace
