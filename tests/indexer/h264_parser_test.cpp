#include "indexer/h264_parser.h"

#include <gtest/gtest.h>

#include "elementary_stream.h"
#include "foundation/channel/bit_writer.h"
#include "foundation/log/message.h"
#include "support/h264_units.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"

namespace Halvern::IndexGen {
namespace {

using Testing::AccessUnit;
using Testing::ElementaryStream;
using Testing::VideoPackets;
using Torvex::Channel::BitWriter;

using Nal = TestSupport::H264Nal;

std::string sps(std::uint32_t frame_num_bits = 4, std::uint32_t profile = 66) {
  Nal nal(0x67, 4);
  nal.u(8, profile).u(8, 0).u(8, 30).ue(0);
  if (profile == 100) nal.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);
  return nal.ue(frame_num_bits - 4).ue(2).done();
}

std::string pps() { return Nal(0x68).ue(0).ue(0).u(2, 0).done(); }
std::string aud() { return Nal(0x09).u(3, 0).done(); }

std::string recovery_sei(std::uint32_t frames) {
  // The bit writer cannot say how long the payload is, so it is a fixed 1
  // to 3 bytes: ue, exact_match, broken_link, changing_slice_group_idc.
  Index2::Testing::StringWriter payload;
  BitWriter bits(payload);
  int length = 0;
  while ((frames + 1) >> (length + 1)) ++length;
  bits.write_bits(length, 0);
  bits.write_bits(length + 1, frames + 1);
  bits.write_bits(4, 0x8);
  bits.flush();
  std::string sei("\x00\x00\x01\x06\x05\x02\xAB\xCD", 8);  // an unregistered message first
  sei += '\x06';
  sei += static_cast<char>(payload.bytes.size());
  return sei + payload.bytes + '\x80';
}

std::string slice(bool idr, bool reference, std::uint32_t frame_num, std::uint32_t first_mb = 0) {
  const std::uint8_t header = static_cast<std::uint8_t>((reference ? 0x60 : 0) | (idr ? 5 : 1));
  return Nal(header).ue(first_mb).ue(idr ? 7 : 5).ue(0).u(4, frame_num).done(40);
}

VideoPackets cut(const std::string& bytes, std::size_t size = 184) {
  ElementaryStream stream;
  stream.bytes = bytes;
  stream.units = {{0, bytes.size(), false}};
  VideoPackets video;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    IndexPacket& packet = video.packets.emplace_back();
    const std::size_t n = std::min(size, bytes.size() - at);
    packet.packet.data.assign(bytes.data() + at, n);
    video.stream_offset.push_back(at);
  }
  return video;
}

struct StreamCase {
  const char* name;
  const char* codec;
  // Recovery points whose count is above 10 are not access points, though
  // ffprobe flags them as key frames.
  bool only_idr_keys;
};

class H264RealStream : public ::testing::TestWithParam<StreamCase> {};

// Every key frame ffprobe lists is one access point that starts at one of
// its slices and ends on the byte before the next access unit.
TEST_P(H264RealStream, FindsTheKeyFramesFfprobeLists) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  const ElementaryStream stream = Testing::make_elementary_stream(dir, GetParam().codec, "h264");
  ASSERT_FALSE(stream.units.empty());
  std::vector<AccessUnit> keys;
  for (const auto& unit : stream.units)
    if (unit.key && (!GetParam().only_idr_keys || keys.empty())) keys.push_back(unit);
  ASSERT_GE(keys.size(), 1u);

  for (bool pes : {false, true}) {
    SCOPED_TRACE(pes ? "one PES per frame" : "no PES headers");
    VideoPackets video = VideoPackets::cut(stream, pes);
    H264Parser parser(false);
    EXPECT_LE(video.parse_all(parser), 2);
    const auto found = Testing::access_points(video);
    ASSERT_EQ(found.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_GE(found[i].start, keys[i].pos) << "access point " << i;
      EXPECT_LT(found[i].start, keys[i].pos + keys[i].size) << "access point " << i;
      // The stream may end inside its last access point.
      if (!found[i].end && &keys[i] == &keys.back() && keys[i].pos == stream.units.back().pos) continue;
      ASSERT_TRUE(found[i].end) << "access point " << i;
      EXPECT_EQ(*found[i].end, keys[i].pos + keys[i].size - 1) << "access point " << i;
    }
  }
  EXPECT_EQ(log.count("", Torvex::Log::ERROR), 0);
  if (GetParam().only_idr_keys) {
    EXPECT_TRUE(log.contains("Ignoring recovery point with "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, H264RealStream,
    ::testing::Values(
        // ffmpeg's test picture is RGB: x264 makes High 4:4:4 Predictive of it.
        StreamCase{"High444", "-c:v libx264 -preset ultrafast -x264-params keyint=12", false},
        StreamCase{"HighBFrames", "-pix_fmt yuv420p -c:v libx264 -preset fast -bf 2 -x264-params keyint=12", false},
        StreamCase{"Baseline", "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params keyint=12", false},
        StreamCase{"ThreeSlices", "-pix_fmt yuv420p -c:v libx264 -preset fast -x264-params keyint=12:slices=3", false},
        StreamCase{"IntraOnly", "-pix_fmt yuv420p -c:v libx264 -preset fast -x264-params keyint=1", false},
        StreamCase{"OpenGop", "-pix_fmt yuv420p -c:v libx264 -preset fast -bf 2 -x264-params keyint=12:open-gop=1",
                   false},
        StreamCase{"IntraRefresh", "-pix_fmt yuv420p -c:v libx264 -preset fast -x264-params keyint=25:intra-refresh=1",
                   true}),
    [](const auto& test) { return std::string(test.param.name); });

// The frame number field's width decides when an access point ends, so
// the SPS reading is checked against ffmpeg's reading of the same SPS.
TEST(H264Parser, FrameNumLengthOfRealParameterSetsAsFfmpegReadsIt) {
  const char* encodings[] = {
      "-c:v libx264 -preset ultrafast -x264-params keyint=12",  // High 4:4:4 Predictive
      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -x264-params keyint=600:ref=16",
      "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params keyint=300",
  };
  for (const char* codec : encodings) {
    SCOPED_TRACE(codec);
    TestSupport::TempDir dir;
    const ElementaryStream stream = Testing::make_elementary_stream(dir, codec, "h264");
    const auto sps = TestSupport::nal_units(stream.bytes, 7);
    ASSERT_FALSE(sps.empty());
    auto traced = TestSupport::traced_sps(dir / "video.h264");
    ASSERT_TRUE(traced.count("log2_max_frame_num_minus4"));
    H264Parser parser;
    EXPECT_EQ(parser.read_frame_num_length(sps[0]), static_cast<int>(traced["log2_max_frame_num_minus4"]) + 4);
  }
}

TEST(H264Parser, FrameNumLengthOfParameterSets) {
  // High 4:4:4 with a scaling matrix: twelve lists, the last of 64 entries.
  Nal scaled(0x67);
  scaled.u(8, 244).u(8, 0).u(8, 30).ue(0).ue(3).u(1, 0).ue(0).ue(0).u(1, 0).u(1, 1);
  for (int list = 0; list < 12; ++list) {
    scaled.u(1, list == 0 || list == 11);
    if (list == 0) {
      // A code of 2^30 - 1 is 30 zero bits, a one and 30 zero bits,
      // which needs emulation prevention.
      scaled.ue((1u << 30) - 1);
      for (int j = 1; j < 16; ++j) scaled.se(0);
    } else if (list == 11) {
      scaled.se(-8);  // then next = 0: the rest of the list repeats
    }
  }
  const std::string raw = scaled.ue(5).ue(0).done();
  const std::string escaped = TestSupport::escape_nal(raw, 4);
  ASSERT_NE(escaped, raw);

  // High with one scaling list whose deltas lie far outside -128 to 127:
  // the scale is kept modulo 256, so they are read without overflow.
  const auto extreme_scales = [](std::int32_t first, std::int32_t second) {
    Nal nal(0x67);
    nal.u(8, 100).u(8, 0).u(8, 30).ue(0).ue(1).ue(0).ue(0).u(1, 0).u(1, 1);
    for (int list = 0; list < 8; ++list) {
      nal.u(1, list == 0);
      if (list == 0) {
        nal.se(first).se(second);
        for (int j = 2; j < 16; ++j) nal.se(0);
      }
    }
    return TestSupport::escape_nal(nal.ue(3).ue(0).done(), 4);
  };
  constexpr std::int32_t MOST = 2147483647;  // 2^31 - 1, a code of 31 zero bits

  struct Case {
    const char* what;
    std::string sps;
    int length;
  } cases[] = {
      {"scaling deltas of 2^31 - 1", extreme_scales(MOST, MOST), 7},
      {"scaling deltas of -(2^31 - 1)", extreme_scales(-MOST, -MOST), 7},
      {"scaling deltas up and down", extreme_scales(MOST, -MOST), 7},
      {"baseline", sps(4), 4},
      {"baseline, 16 bits", sps(16), 16},
      {"high", sps(9, 100), 9},
      {"4:4:4 with scaling lists", escaped, 9},
      {"cut short", sps(9, 100).substr(0, 7), 0},
      {"beyond 16 bits", Nal(0x67).u(8, 66).u(8, 0).u(8, 30).ue(0).ue(13).done(), 0},
      {"no SPS header", std::string("\x00\x00\x01\x68\x42", 5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::LogCapture log;
    H264Parser parser;
    EXPECT_EQ(parser.read_frame_num_length(c.sps), c.length);
    EXPECT_EQ(log.contains("Could not read frame num length from SPS", Torvex::Log::ERROR), c.length == 0);
  }
}

TEST(H264Parser, RecoveryPointOfSei) {
  struct Case {
    const char* what;
    std::string sei;
    int frames;
    bool error;
  } cases[] = {
      {"after another message", recovery_sei(2), 2, false},
      {"large count", recovery_sei(300), 300, false},
      {"no recovery point", std::string("\x00\x00\x01\x06\x05\x02\xAB\xCD\x80", 9), -1, false},
      {"message cut short", std::string("\x00\x00\x01\x06\x05\x09\xAB", 7), -1, false},
      {"count unreadable", std::string("\x00\x00\x01\x06\x06\x01\x00", 7), -1, true},
      {"not an SEI", std::string("\x00\x00\x01\x09\xF0", 5), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::LogCapture log;
    H264Parser parser;
    EXPECT_EQ(parser.read_recovery_point(c.sei), c.frames);
    EXPECT_EQ(log.contains("Failed to read recovery point information", Torvex::Log::ERROR), c.error);
  }
}

TEST(H264Parser, StreamHeadersAreTheParameterSetsBeforeTheAccessPoint) {
  const std::string sei = std::string("\x00\x00\x01\x06\x05\x02\xAB\xCD\x80", 9);
  const std::string headers = aud() + sps() + pps() + sei;
  VideoPackets video = cut(headers + slice(true, true, 0) + aud() + slice(false, true, 1));
  H264Parser parser(false);
  video.parse_all(parser);
  const auto found = Testing::access_points(video);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, headers.size());
  EXPECT_EQ(found[0].end, headers.size() + slice(true, true, 0).size() - 1);
  ASSERT_TRUE(video.packets[0].stream_header);
  EXPECT_EQ(video.packets[0].stream_headers, headers);
}

// The end of an IDR picture of three slices is only known once the next
// picture's frame_num has been read, eight bytes after its NAL header.
TEST(H264Parser, ThreeSliceIdrEndsWhenTheNextFrameNumberIsRead) {
  const std::string idr = slice(true, true, 0, 0) + slice(true, true, 0, 10) + slice(true, true, 0, 20);
  const std::string lead = sps() + pps();
  const std::string next = slice(false, true, 1);
  const std::string bytes = lead + idr + next;
  const std::size_t split = lead.size() + idr.size() + 3 + 1 + 7;  // the next header and 7 bytes
  VideoPackets video = cut(bytes, split);
  ASSERT_EQ(video.packets.size(), 2u);
  H264Parser parser(false);
  parser.parse(video.packets[0]);
  ASSERT_EQ(video.packets[0].marks.size(), 1u);
  EXPECT_EQ(video.packets[0].marks[0].type, MarkType::START);
  EXPECT_EQ(video.packets[0].marks[0].offset, static_cast<std::int32_t>(lead.size()));
  parser.parse(video.packets[1]);
  ASSERT_EQ(video.packets[0].marks.size(), 2u);
  EXPECT_EQ(video.packets[0].marks[1].type, MarkType::END);
  EXPECT_EQ(video.packets[0].marks[1].offset, static_cast<std::int32_t>(lead.size() + idr.size() - 1));
}

TEST(H264Parser, RecoveryPointCoversItsCountOfFrames) {
  // Reference pictures only, so that each one changes frame_num.
  const std::string lead = sps() + pps() + slice(true, true, 0) + slice(false, true, 1);
  std::string bytes = lead + recovery_sei(2);
  std::vector<std::size_t> picture;
  for (std::uint32_t f = 2; f < 8; ++f) {
    picture.push_back(bytes.size());
    bytes += slice(false, true, f);
  }
  VideoPackets video = cut(bytes);
  H264Parser parser(false);
  video.parse_all(parser);
  const auto found = Testing::access_points(video);
  ASSERT_EQ(found.size(), 2u);  // the IDR, then the recovery point
  EXPECT_EQ(found[1].start, picture[0]);
  EXPECT_EQ(found[1].end, picture[3] - 1);  // frame numbers 2, 3 and 4
}

TEST(H264Parser, RecoveryPointOfMoreThanTenFramesIsIgnored) {
  TestSupport::LogCapture log;
  std::string bytes = sps() + pps() + slice(true, true, 0) + slice(false, true, 1) + recovery_sei(11);
  for (std::uint32_t f = 2; f < 6; ++f) bytes += slice(false, true, f);
  VideoPackets video = cut(bytes);
  H264Parser parser(false);
  video.parse_all(parser);
  EXPECT_EQ(Testing::access_points(video).size(), 1u);
  EXPECT_EQ(log.count("Ignoring recovery point with 11 frames", Torvex::Log::SUMMARY), 1);
}

// Without a readable SPS no picture can be told from the next: no access
// point starts, and the parser holds no more than its usual two packets.
TEST(H264Parser, UnreadableSpsStartsNoAccessPoint) {
  TestSupport::LogCapture log;
  std::string bytes = std::string("\x00\x00\x00\x01\x67\x64\x00", 7) + pps();
  for (std::uint32_t f = 0; f < 200; ++f)
    bytes += f % 10 ? slice(false, true, f % 16) : sps().substr(0, 7) + slice(true, true, 0);
  VideoPackets video = cut(bytes);
  H264Parser parser(false);
  EXPECT_LE(video.parse_all(parser), 2);
  EXPECT_TRUE(Testing::access_points(video).empty());
  EXPECT_GE(log.count("Could not read frame num length from SPS", Torvex::Log::ERROR), 1);
}

// A picture whose end never shows (one endless slice) is ended after
// MAX_CAPTURE_PACKETS packets, so frame assembly never waits for ever.
TEST(H264Parser, EndlessAccessPointIsCut) {
  TestSupport::LogCapture log;
  const std::string lead = sps() + pps() + slice(true, true, 0);
  VideoPackets video = cut(lead);
  H264Parser parser(false);
  video.parse_all(parser);
  IndexPacket filler;
  const std::string ff(184, '\xFF');
  filler.packet.data.assign(ff.data(), ff.size());
  std::deque<IndexPacket> more;
  for (std::uint32_t k = 0; k <= H264Parser::MAX_CAPTURE_PACKETS; ++k) parser.parse(more.emplace_back(filler));
  EXPECT_EQ(log.count("Access point runs past 65536 packets", Torvex::Log::ERROR), 1);
  int held = 0, ends = 0;
  for (const IndexPacket& p : more) {
    held += p.state == PacketState::HELD;
    ends += p.last_mark_is_end();
  }
  EXPECT_LE(held, 2);
  EXPECT_EQ(ends, 1);
}

TEST(H264Parser, ScrambledPacketAbandonsAParameterSet) {
  const std::string parameter = sps();
  VideoPackets video =
      cut(parameter.substr(0, 6) + std::string(200, '\x11') + pps() + slice(true, true, 0) + slice(false, true, 1));
  video.packets[1].packet.scrambling = 2;
  H264Parser parser(false);
  video.parse_all(parser);
  EXPECT_TRUE(Testing::access_points(video).empty());
}

}  // namespace
}  // namespace Halvern::IndexGen
