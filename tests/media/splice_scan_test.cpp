#include "media/splice_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
  // A PES of stream `id` whose payload runs on over as many packets as it
  // takes.
  void long_pes(std::uint16_t pid, std::uint8_t id, double pts, const std::string& payload) {
    std::string rest = pes_header(id, pts, -1, static_cast<int>(payload.size())) + payload;
    for (bool first = true; !rest.empty(); first = false) {
      add(ts_packet(pid, 0, -1, rest.substr(0, 184), first));
      rest.erase(0, std::min<std::size_t>(184, rest.size()));
    }
  }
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
    EXPECT_EQ(video->kind, StreamKind::VIDEO);
    EXPECT_EQ(video->earliest_pts, static_cast<std::uint64_t>(c.earliest * TICKS + 0.5));
    EXPECT_EQ(video->first_dts, static_cast<std::uint64_t>(c.first_dts * TICKS + 0.5));
    EXPECT_EQ(video->frame, 3600u);
    const Splice::Stamps* audio = splice.find(AUDIO);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->kind, StreamKind::AUDIO);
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
      {"H.264 High at 25, scaling deltas of 2^31 - 1",
       bytes("00000001") + bytes("6764001ead8000000300fffffffe0000030001fffffffdfff802328589d080000003008000001942"),
       3600},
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

// A private stream carries stamps as audio and video do, and is listed
// with what it carries: sound when its first PES reads as audio frames,
// else sparse data. Padding and private stream 2 carry none.
TEST(SpliceScan, ListsPrivateStreamsByWhatTheyCarry) {
  constexpr std::uint16_t PRIVATE = 0x102;
  const std::string ac3 = TestSupport::ac3_frame(0x00001440, 768);  // 192 kbit/s at 48 kHz
  const std::string eac3 = TestSupport::ac3_frame(0x003F3480, 128);
  struct Case {
    const char* what;
    std::uint8_t id;
    std::string payload;  // of each of its PES
    bool listed;
    StreamKind kind;
  } cases[] = {
      {"AC-3 across packets", 0xBD, ac3 + ac3, true, StreamKind::AUDIO},
      {"E-AC-3", 0xBD, eac3 + eac3 + eac3, true, StreamKind::AUDIO},
      {"AC-3 that breaks after its first frame", 0xBD, ac3 + std::string(300, '\x55'), true, StreamKind::SPARSE},
      {"subtitles", 0xBD, bytes("20 00 0F 10 00 01 00 04 00 00 00 00 FF"), true, StreamKind::SPARSE},
      {"padding", 0xBE, std::string(300, '\xFF'), false, StreamKind::SPARSE},
      {"private stream 2", 0xBF, ac3, false, StreamKind::SPARSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stretch stretch;
    stretch.pcr(0.5);
    stretch.pes(VIDEO, 1.00, 0.96);
    stretch.long_pes(PRIVATE, c.id, 1.02, c.payload);
    stretch.pes(VIDEO, 1.04, 1.00);
    stretch.long_pes(PRIVATE, c.id, 1.00, c.payload);
    const Splice splice = scanned(stretch);
    EXPECT_EQ(splice.count, c.listed ? 2u : 1u);
    const Splice::Stamps* stamps = splice.find(PRIVATE);
    if (!c.listed) {
      EXPECT_FALSE(stamps);
      continue;
    }
    ASSERT_TRUE(stamps);
    EXPECT_EQ(stamps->kind, c.kind);
    EXPECT_EQ(stamps->earliest_pts, 90000u);
    EXPECT_EQ(stamps->first_dts, 91800u);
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
