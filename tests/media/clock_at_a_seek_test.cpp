// A stream of indexed clips on the real file input, sent through the
// transport-stream timing filter and an RTP header, with the test as its
// stream thread (a cycle every 10 ms of a clock it moves) and its main
// thread. Each unit's RTP stamp says when the pacing had it due.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/group.h"
#include "core/output.h"
#include "core/stream.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/fake_io.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/ts_packets.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

// Keeps every unit it is given, as it went out.
class UnitCapture : public Output {
public:
  explicit UnitCapture(Torvex::XML::Element& element) : Output(element) {}
  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags) override {
    std::string unit;
    for (std::uint32_t i = 0; i < data.get_count(); ++i)
      unit.append(reinterpret_cast<const char*>(data[i].data), data[i].length);
    units.push_back(unit);
    return true;
  }
  std::vector<std::string> units;
};

// A PCR sent, less when its packet was due.
struct Lead {
  std::size_t unit;
  double seconds;
};

// Each PCR of the units, less when its packet was due: its unit's RTP
// stamp, and the bytes before it in the unit at `rate`.
std::vector<Lead> leads(const std::vector<std::string>& units, double rate) {
  std::vector<Lead> found;
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto* rtp = reinterpret_cast<const std::uint8_t*>(units[u].data());
    const double due =
        static_cast<double>(static_cast<std::uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7]) / 90000;
    for (std::size_t at = 12; at + 188 <= units[u].size(); at += 188) {
      const std::int64_t pcr = TestSupport::pcr_ticks(rtp + at);
      if (pcr < 0) continue;
      found.push_back({u, static_cast<double>(pcr) / 27e6 - (due + static_cast<double>(at - 12) * 8 / rate)});
    }
  }
  return found;
}

// A stream of the playlist, playing from its start, that the test serves.
class ClockedStream {
public:
  explicit ClockedStream(const Playlist& playlist)
      : group_element(TestSupport::parse_xml("<group><burst length='0'/><buffer size='65536'/></group>")),
        group(*group_element, services.config(), nullptr),
        output_element(TestSupport::parse_xml(
            "<capture><filters><ts-timing-adjust><normal play='yes'/></ts-timing-adjust><rtp/></filters></capture>")) {
    auto made = std::make_unique<UnitCapture>(*output_element);
    output = made.get();
    StreamRequest request;
    request.asset_id = "clip";
    stream = std::make_unique<Stream>(services, 1, 1, request, playlist, &group, std::move(made));
    started = stream->start();
    play(-1);
  }
  ~ClockedStream() { stream->stop(); }

  void play(double from) {
    double speed = 1, start = from, end = -1;
    stream->play(speed, start, end);
  }
  // One cycle of the stream thread, after a pass of the main thread unless
  // that is held back.
  void cycle(bool main_pass = true) {
    if (main_pass) stream->service(clock, log);
    for (int pass = 0; pass < 16 && stream->send(now); ++pass) {
    }
    now += 0.01;
    clock += Torvex::Time::Duration(0.01);
  }

  TestSupport::FileServices services;
  std::unique_ptr<Torvex::XML::Element> group_element;
  Group group;
  std::unique_ptr<Torvex::XML::Element> output_element;
  UnitCapture* output = nullptr;  // the stream's
  std::unique_ptr<Stream> stream;
  bool started = false;
  double now = 100;
  Torvex::Time::Stamp clock{static_cast<std::time_t>(1700000000)};
  Torvex::Log::StreamSet log;
};

class ClockAtASeek : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string made = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 6);
    ASSERT_FALSE(made.empty());
    clip = TestSupport::read_file(made);
    path = indexed("clip.ts", clip);
  }

  // The bytes as a file of the test's, indexed by tsindexer; its path.
  std::string indexed(const std::string& name, const std::string& bytes) {
    const std::string written = dir.write(name, bytes);
    std::string out;
    EXPECT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q '" + written + "'", out), 0)
        << out;
    return written;
  }

  // The playlist of those files, each rated by its index.
  Playlist playlist_of(const std::vector<std::string>& files) {
    Playlist playlist;
    for (const std::string& file : files)
      playlist.items.push_back(
          TestSupport::file_asset(assets.directory, "clip", file, TestSupport::sample_mux_rate).variants[0].items[0]);
    return playlist;
  }

  TestSupport::TestDirectory assets;  // runs the start-up sequence too
  TestSupport::TempDir dir;
  std::string clip, path;
};

// A seek waits for the run-out to the next access point, then for a pass of
// the main thread, which a busy machine holds back by any time, and the
// stream goes on from the place sought at the first cycle after. However
// long that wait, the PCR goes on at the jump by the time between its
// packets' due times, so it keeps its distance from them: also where the
// wait comes near the time the data skipped, a stream thread's period or
// two more or less, which the data going on in the file would take.
TEST_F(ClockAtASeek, ThePcrKeepsToItsPacketsDueTimesHoweverLongTheStreamWaits) {
  const Playlist playlist = playlist_of({path});
  const double rate = playlist.items.front().rate;
  // Cycles of 10 ms with the main thread held back: 0.6 s at most, past the
  // GOP the seek skips.
  for (int waited = 0; waited <= 60; ++waited) {
    SCOPED_TRACE("the main thread held back for " + std::to_string(waited) + " cycles");
    ClockedStream s(playlist);
    ASSERT_TRUE(s.started);
    for (int k = 0; k < 100; ++k) s.cycle();
    // From about 1 s in, a run-out to the next access point, and a seek
    // that lands on the one after it: a GOP of data, half a second, skipped.
    s.play(1.5);
    s.cycle();
    ASSERT_EQ(s.stream->get_state(), Stream::RUNOUT);
    for (int k = 0; k < 100 && s.stream->get_state() == Stream::RUNOUT; ++k) s.cycle();
    ASSERT_EQ(s.stream->get_state(), Stream::PLAYING);
    for (int k = 0; k < waited; ++k) s.cycle(false);
    const std::size_t before = s.output->units.size();
    for (int k = 0; k < 50; ++k) s.cycle();

    const std::vector<Lead> found = leads(s.output->units, rate);
    const Lead* last_before = nullptr;
    const Lead* first_after = nullptr;
    for (const Lead& lead : found) {
      if (lead.unit < before) last_before = &lead;
      if (lead.unit >= before && !first_after) first_after = &lead;
    }
    ASSERT_TRUE(last_before && first_after);
    EXPECT_NEAR(first_after->seconds, last_before->seconds, 0.0005);
  }
}

// Where a recorder cut a clip in two, at a packet boundary about `at` of the
// way in: there, or moved on to the next PCR's packet (the second file
// begins with it), or just past it (the first file ends with it).
enum class CutAt { ANY_PACKET, NEXT_PCR, PAST_NEXT_PCR };

std::size_t cut_in(const std::string& clip, double at, CutAt where) {
  auto cut = static_cast<std::size_t>(static_cast<double>(clip.size() / 188) * at) * 188;
  if (where == CutAt::ANY_PACKET) return cut;
  while (cut + 188 < clip.size() && TestSupport::pcr_ticks(reinterpret_cast<const std::uint8_t*>(&clip[cut])) < 0)
    cut += 188;
  return where == CutAt::PAST_NEXT_PCR ? cut + 188 : cut;
}

// The next file of a recording, whose clock goes on from the last one's,
// is the data going on: the two files go out byte for byte as the one clip
// they were cut from, each paced by its own index, whatever rate the clip
// was muxed at. At a variable rate the PCRs come a picture apart, however
// many bytes the picture takes, and the pacing's rate over the bytes
// between two of them strays from the PCR's by tens of milliseconds.
TEST_F(ClockAtASeek, TheNextFileOfARecordingGoesOutAsItCame) {
  using TestSupport::SampleVideo;
  struct Clip {
    const char* what;
    std::string path;
  } const clips[] = {
      {"MPEG-2 at a variable rate", TestSupport::recording_stream(SampleVideo::MPEG2, false)},
      {"H.264 at a variable rate", TestSupport::recording_stream(SampleVideo::H264, false)},
      {"MPEG-2 at a constant rate", TestSupport::recording_stream(SampleVideo::MPEG2, true)},
      {"H.264 at a constant rate", TestSupport::recording_stream(SampleVideo::H264, true)},
      {"MPEG-2 pictures alone at a constant rate", path},
  };
  struct Cut {
    const char* what;
    double at;
    CutAt where;
  } const cuts[] = {
      {"a third in, the second file beginning with a PCR", 1.0 / 3, CutAt::NEXT_PCR},
      {"half way", 0.5, CutAt::ANY_PACKET},
      {"two thirds in, the first file ending with a PCR", 2.0 / 3, CutAt::PAST_NEXT_PCR},
  };
  int row = 0;
  for (const Clip& c : clips) {
    ASSERT_FALSE(c.path.empty()) << c.what;
    const std::string bytes = TestSupport::read_file(c.path);
    for (const Cut& cut : cuts) {
      const std::size_t at = cut_in(bytes, cut.at, cut.where);
      SCOPED_TRACE(std::string(c.what) + ", cut " + cut.what + ", at byte " + std::to_string(at));
      const std::string name = std::to_string(row++);
      ClockedStream s(playlist_of(
          {indexed(name + "-first.ts", bytes.substr(0, at)), indexed(name + "-second.ts", bytes.substr(at))}));
      ASSERT_TRUE(s.started);
      for (int k = 0; k < 700 && s.stream->get_state() != Stream::NOTIFIED; ++k) s.cycle();
      std::string sent;
      for (const std::string& unit : s.output->units) sent += unit.substr(12);
      EXPECT_EQ(sent.size(), bytes.size());
      std::size_t differ = 0, first = sent.size();
      for (std::size_t i = 0; i < std::min(sent.size(), bytes.size()); ++i) {
        if (sent[i] == bytes[i]) continue;
        ++differ;
        first = std::min(first, i);
      }
      EXPECT_EQ(differ, 0u) << "the first at byte " << first;
    }
  }
}

}  // namespace
}  // namespace Halvern::Streamer
