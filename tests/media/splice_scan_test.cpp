#include "media/splice_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/hex.h"
#include "support/ts_packets.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::pes_header;
using TestSupport::ts_packet;

constexpr std::uint16_t VIDEO = 0x100;
constexpr std::uint16_t AUDIO = 0x101;
constexpr std::uint64_t TICKS = 90000;

std::string bytes(const std::string& hex) { return TestSupport::from_hex(hex); }

struct Stretch {
  std::vector<std::uint8_t> data;
  void add(const TestSupport::TsPacket& packet) { data.insert(data.end(), packet.begin(), packet.end()); }
  // A PES of `pid` with its stamps in seconds and `payload` after its header.
  void pes(std::uint16_t pid, double pts, double dts = -1, const std::string& payload = "") {
    add(ts_packet(pid, 0, -1, pes_header(pid == AUDIO ? 0xC0 : 0xE0, pts, dts) + payload, true));
  }
  void pcr(double seconds) { add(ts_packet(VIDEO, 0, seconds, "", false)); }
};

Splice scanned(const Stretch& stretch) {
  SpliceScan scan;
  scan.add(stretch.data.data(), stretch.data.size());
  Splice splice;
  EXPECT_TRUE(scan.result(splice));
  return splice;
}

// Pictures go in decode order: the earliest PTS of a stretch with B-frames
// is not the first PES's, and a stretch cut at an open GOP starts with
// pictures shown before its first.
TEST(SpliceScan, FindsEachStreamsEarliestPictureAndSoundAndItsFirstPcr) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> pictures;  // PTS, DTS in decode order
    double earliest;
    double first_dts;
  } cases[] = {
      {"no B-frames", {{1.00, 1.00}, {1.04, 1.04}, {1.08, 1.08}}, 1.00, 1.00},
      {"B-frames after the I", {{1.08, 1.00}, {1.20, 1.04}, {1.12, 1.08}, {1.16, 1.12}}, 1.08, 1.00},
      {"leading B-frames", {{1.16, 1.00}, {1.08, 1.04}, {1.12, 1.08}, {1.28, 1.12}}, 1.08, 1.00},
      {"pyramid", {{1.12, 1.00}, {1.28, 1.04}, {1.20, 1.08}, {1.16, 1.12}, {1.24, 1.16}}, 1.12, 1.00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stretch stretch;
    stretch.add(ts_packet(0, 0, -1, std::string(184, '\xFF'), true));  // a table first
    stretch.pcr(0.60);
    for (const auto& [pts, dts] : c.pictures) stretch.pes(VIDEO, pts, dts);
    stretch.pes(AUDIO, 1.02);
    stretch.pes(AUDIO, 1.04);
    const Splice splice = scanned(stretch);
    EXPECT_EQ(splice.pcr, 16200000u);
    EXPECT_EQ(splice.pcr_at, 188u);
    ASSERT_EQ(splice.count, 2u);
    const Splice::Stamps* video = splice.find(VIDEO);
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->video);
    EXPECT_EQ(video->earliest_pts, static_cast<std::uint64_t>(c.earliest * TICKS + 0.5));
    EXPECT_EQ(video->first_dts, static_cast<std::uint64_t>(c.first_dts * TICKS + 0.5));
    EXPECT_EQ(video->frame, 3600u);
    const Splice::Stamps* audio = splice.find(AUDIO);
    ASSERT_TRUE(audio);
    EXPECT_FALSE(audio->video);
    EXPECT_EQ(audio->earliest_pts, 91800u);
    EXPECT_EQ(audio->first_dts, 91800u);
  }
}

// A stretch of one picture has no DTS step: its frame rate is read from
// the elementary stream's own header.
TEST(SpliceScan, AStretchOfOnePictureIsTimedByItsSequenceHeader) {
  struct Case {
    const char* what;
    std::string payload;
    std::uint32_t frame;
  } cases[] = {
      {"MPEG-2 at 29.97", bytes("000001b30a007824ffffe018"), 3003},
      {"MPEG-2 at 25", bytes("000001b30a007823ffffe018"), 3600},
      {"H.264 High at 25, with emulation prevention",
       bytes("00000001091000000001") + bytes("6764000bacd942847e5c0440000003004000000c83c50a6580") + bytes("00000001"),
       3600},
      {"H.264 Baseline at 30", bytes("00000001") + bytes("6742c00bd902847e5c0440000003004000000f03c50a92"), 3000},
      {"H.264 cut short", bytes("00000001") + bytes("6742c00bd902847e"), 0},
      {"no header", std::string(100, '\x55'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stretch stretch;
    stretch.pcr(0.5);
    stretch.pes(VIDEO, 1.0, -1, c.payload);
    const Splice splice = scanned(stretch);
    ASSERT_EQ(splice.count, 1u);
    EXPECT_EQ(splice.streams[0].frame, c.frame);
  }
}

TEST(SpliceScan, ReadsNoFurtherThanItsWindowOfPcrTime) {
  Stretch stretch;
  stretch.pcr(10.0);
  stretch.pes(VIDEO, 10.5);
  stretch.pcr(10.0 + SpliceScan::WINDOW - 0.01);
  stretch.pes(VIDEO, 10.54);
  const std::size_t inside = stretch.data.size();
  stretch.pcr(10.0 + SpliceScan::WINDOW);
  stretch.pes(VIDEO, 9.0);  // beyond the window: not this stretch's start
  SpliceScan scan;
  EXPECT_TRUE(scan.add(stretch.data.data(), inside));
  EXPECT_FALSE(scan.add(stretch.data.data() + inside, stretch.data.size() - inside));
  Splice splice;
  ASSERT_TRUE(scan.result(splice));
  EXPECT_EQ(splice.streams[0].earliest_pts, 945000u);
}

// A reader's buffers end where they end, in the middle of a packet too.
TEST(SpliceScan, FindsTheSameInAStretchFedInPiecesOfAnyLength) {
  Stretch stretch;
  stretch.pcr(0.60);
  for (const auto& [pts, dts] : {std::pair{1.08, 1.00}, {1.20, 1.04}, {1.12, 1.08}}) stretch.pes(VIDEO, pts, dts);
  stretch.pes(AUDIO, 1.02);
  const Splice whole = scanned(stretch);
  for (const std::size_t piece : {1u, 100u, 187u, 189u, 500u}) {
    SCOPED_TRACE(piece);
    SpliceScan scan;
    for (std::size_t at = 0; at < stretch.data.size(); at += piece)
      EXPECT_TRUE(scan.add(stretch.data.data() + at, std::min(piece, stretch.data.size() - at)));
    Splice splice;
    ASSERT_TRUE(scan.result(splice));
    EXPECT_EQ(splice.pcr_at, whole.pcr_at);
    ASSERT_EQ(splice.count, 2u);
    for (std::size_t i = 0; i < splice.count; ++i) {
      EXPECT_EQ(splice.streams[i].earliest_pts, whole.streams[i].earliest_pts);
      EXPECT_EQ(splice.streams[i].first_dts, whole.streams[i].first_dts);
      EXPECT_EQ(splice.streams[i].frame, whole.streams[i].frame);
    }
  }
}

TEST(SpliceScan, TellsNothingWithoutAPcrOrPackets) {
  Stretch no_pcr;
  no_pcr.pes(VIDEO, 1.0);
  const std::string garbage(188 * 3, '\x47' + 1);
  SpliceScan first, second;
  first.add(no_pcr.data.data(), no_pcr.data.size());
  EXPECT_FALSE(second.add(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()));
  Splice splice;
  EXPECT_FALSE(first.result(splice));
  EXPECT_FALSE(second.result(splice));
}

}  // namespace
}  // namespace Halvern::Streamer
