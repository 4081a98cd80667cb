#include "media/h264/sps_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/h264/rbsp_reader.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/h264_units.h"
#include "support/temp_dir.h"

namespace Torvex::H264 {
namespace {

using TestSupport::H264Nal;

// An SPS from its start code on, read as the server and the indexer read
// it: from after its header byte, through an RBSPReader.
bool read_sps(const std::string& nal, SPS& sps) {
  RBSPReader in(nal.data() + 4, nal.size() - 4);
  return SPSReader(in).read(sps);
}

// The record as ffmpeg's header tracer reads the SPS in `nal`.
SPS traced(const TestSupport::TempDir& dir, const std::string& nal) {
  auto fields = TestSupport::traced_sps(dir.write("sps.h264", nal));
  SPS sps;
  sps.profile = static_cast<std::uint8_t>(fields["profile_idc"]);
  sps.log2_max_frame_num = static_cast<int>(fields["log2_max_frame_num_minus4"] + 4);
  if (fields["timing_info_present_flag"]) {
    sps.num_units_in_tick = static_cast<std::uint32_t>(fields["num_units_in_tick"]);
    sps.time_scale = static_cast<std::uint32_t>(fields["time_scale"]);
    sps.fixed_frame_rate = fields["fixed_frame_rate_flag"];
  }
  return sps;
}

void expect_same(const SPS& read, const SPS& expected) {
  EXPECT_EQ(read.profile, expected.profile);
  EXPECT_EQ(read.log2_max_frame_num, expected.log2_max_frame_num);
  EXPECT_EQ(read.num_units_in_tick, expected.num_units_in_tick);
  EXPECT_EQ(read.time_scale, expected.time_scale);
  EXPECT_EQ(read.fixed_frame_rate, expected.fixed_frame_rate);
}

// The parts of an SPS that the cases below share.
void head(H264Nal& nal, std::uint32_t profile) { nal.u(8, profile).u(8, 0).u(8, 30).ue(0); }
// A High profile's chroma format, 8-bit samples, and whether scaling lists follow.
void chroma(H264Nal& nal, std::uint32_t format, bool matrix) {
  nal.ue(format);
  if (format == 3) nal.u(1, 0);
  nal.ue(0).ue(0).u(1, 0).u(1, matrix);
}
// From max_num_ref_frames to frame_cropping_flag: 11 by 9 macroblocks,
// progressive, uncropped.
void picture(H264Nal& nal) { nal.ue(4).u(1, 0).ue(10).ue(8).u(1, 1).u(1, 1).u(1, 0); }
// A VUI of nothing but its timing, when `scale` is not 0.
void vui(H264Nal& nal, std::uint32_t units, std::uint32_t scale, bool fixed) {
  nal.u(1, 1).u(4, 0).u(1, scale != 0);
  if (scale != 0) nal.u(32, units).u(32, scale).u(1, fixed);
  nal.u(4, 0);  // no HRD, no pic_struct, no bitstream restriction
}
// A scaling list of `size` entries whose deltas start with `deltas`.
void scaling_list(H264Nal& nal, int size, std::vector<std::int32_t> deltas) {
  deltas.resize(static_cast<std::size_t>(size), 0);
  std::int64_t scale = 8;
  for (std::int32_t delta : deltas) {
    nal.se(delta);
    scale = ((scale + delta) % 256 + 256) % 256;
    if (scale == 0) break;  // the rest repeats the last scale
  }
}

constexpr std::int32_t MOST = 2147483647;  // 2^31 - 1, a code of 31 zero bits

// Deltas far outside -128 to 127 in a High SPS's first scaling list, with
// the timing of 25 frames a second after them.
std::string extreme_scales(std::int32_t first, std::int32_t second) {
  H264Nal nal(0x67);
  head(nal, 100);
  chroma(nal, 1, true);
  for (int list = 0; list < 8; ++list) {
    nal.u(1, list == 0);
    if (list == 0) scaling_list(nal, 16, {first, second});
  }
  nal.ue(3).ue(2);
  picture(nal);
  vui(nal, 1, 50, true);
  return TestSupport::escape_nal(nal.done(), 4);
}

// An SPS written by `write`, escaped.
std::string crafted(const std::function<void(H264Nal&)>& write) {
  H264Nal nal(0x67);
  write(nal);
  return TestSupport::escape_nal(nal.done(), 4);
}

struct Crafted {
  const char* what;
  bool read;
  SPS sps;
  std::size_t cut;  // bytes taken off the end
  bool ffmpeg;      // a valid SPS, which ffmpeg reads the same
  std::string nal;
};

// Every branch of the walk up to the timing, the deltas that overflowed a
// signed scale, and SPS that end or go out of range: the frame number's
// width is known once read, the timing only when the SPS holds it whole.
TEST(SPSReader, ReadsFrameNumberWidthAndTimingOfCraftedParameterSets) {
  const Crafted cases[] = {
      {"Baseline, 16-bit frame numbers, no VUI", true, {66, 16, 0, 0, false}, 0, true, crafted([](H264Nal& n) {
         head(n, 66);
         n.ue(12).ue(2);
         picture(n);
         n.u(1, 0);
       })},
      {"Main, picture order type 0, 25 a second", true, {77, 4, 1, 50, true}, 0, true, crafted([](H264Nal& n) {
         head(n, 77);
         n.ue(0).ue(0).ue(2);
         picture(n);
         vui(n, 1, 50, true);
       })},
      {"High, scaling lists of 16 and 64", true, {100, 9, 1001, 48000, true}, 0, true, crafted([](H264Nal& n) {
         head(n, 100);
         chroma(n, 1, true);
         for (int list = 0; list < 8; ++list) {
           n.u(1, list != 1);
           if (list == 0) scaling_list(n, 16, {8, -3, 5, 100, -127});
           if (list > 1 && list < 6) scaling_list(n, 16, {-8});  // the default list
           if (list == 6) scaling_list(n, 64, {});
           if (list == 7) scaling_list(n, 64, {1, 2, 3, -4, 60, -70});
         }
         n.ue(5).ue(0).ue(4);
         picture(n);
         vui(n, 1001, 48000, true);
       })},
      {"High 4:4:4, twelve scaling lists", true, {244, 12, 1001, 120000, false}, 0, true, crafted([](H264Nal& n) {
         head(n, 244);
         chroma(n, 3, true);
         for (int list = 0; list < 12; ++list) {
           n.u(1, list == 8 || list == 11);
           if (list == 8) scaling_list(n, 64, {-8});
           if (list == 11) scaling_list(n, 64, {4, 4, -2});
         }
         n.ue(8).ue(2);
         picture(n);
         vui(n, 1001, 120000, false);
       })},
      {"picture order type 1 with a cycle of three", true, {77, 6, 1, 60, true}, 0, true, crafted([](H264Nal& n) {
         head(n, 77);
         n.ue(2).ue(1).u(1, 0).se(-2).se(1).ue(3).se(2).se(-4).se(6);
         picture(n);
         vui(n, 1, 60, true);
       })},
      {"fields, cropping, all VUI before timing", true, {100, 4, 1001, 60000, true}, 0, true, crafted([](H264Nal& n) {
         head(n, 100);
         chroma(n, 1, false);
         n.ue(0).ue(0).ue(2);
         n.ue(4).u(1, 0).ue(10).ue(4).u(1, 0).u(1, 1).u(1, 1);  // fields, adaptive frame/field
         n.u(1, 1).ue(0).ue(2).ue(0).ue(4);                     // cropping
         n.u(1, 1).u(1, 1).u(8, 255).u(16, 5).u(16, 7);         // VUI, extended sample aspect ratio
         n.u(1, 1).u(1, 1);                                     // overscan
         n.u(1, 1).u(3, 2).u(1, 0).u(1, 1).u(8, 1).u(8, 1).u(8, 1);
         n.u(1, 1).ue(1).ue(1);  // chroma location
         n.u(1, 1).u(32, 1001).u(32, 60000).u(1, 1).u(4, 0);
       })},
      {"a VUI without timing", true, {66, 4, 0, 0, false}, 0, true, crafted([](H264Nal& n) {
         head(n, 66);
         n.ue(0).ue(2);
         picture(n);
         vui(n, 0, 0, false);
       })},
      {"scaling deltas of 2^31 - 1", true, {100, 7, 1, 50, true}, 0, false, extreme_scales(MOST, MOST)},
      {"scaling deltas of -(2^31 - 1)", true, {100, 7, 1, 50, true}, 0, false, extreme_scales(-MOST, -MOST)},
      {"cut short before the frame number", false, {}, 2, false, crafted([](H264Nal& n) {
         head(n, 100);
         chroma(n, 1, false);
         n.ue(5);
       })},
      {"cut short in the timing", true, {77, 5, 0, 0, false}, 4, false, crafted([](H264Nal& n) {
         head(n, 77);
         n.ue(1).ue(2);
         picture(n);
         vui(n, 1001, 30000, false);
       })},
      {"frame numbers beyond 16 bits", false, {}, 0, false, crafted([](H264Nal& n) {
         head(n, 66);
         n.ue(13).ue(2);
         picture(n);
         n.u(1, 0);
       })},
      {"chroma format 4", false, {}, 0, false, crafted([](H264Nal& n) {
         head(n, 100);
         chroma(n, 4, false);
         n.ue(0).ue(2);
       })},
      {"picture order type 3", true, {66, 4, 0, 0, false}, 0, false, crafted([](H264Nal& n) {
         head(n, 66);
         n.ue(0).ue(3);
         picture(n);
         vui(n, 1, 50, true);
       })},
      {"picture order cycle of 256", true, {66, 4, 0, 0, false}, 0, false, crafted([](H264Nal& n) {
         head(n, 66);
         n.ue(0).ue(1).u(1, 0).se(0).se(0).ue(256);
         for (int i = 0; i < 256; ++i) n.se(0);
         picture(n);
         vui(n, 1, 50, true);
       })},
  };
  TestSupport::TempDir dir;
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string nal = c.nal.substr(0, c.nal.size() - c.cut);
    SPS sps;
    sps.profile = 1;  // no field of a failed read is written
    EXPECT_EQ(read_sps(nal, sps), c.read);
    expect_same(sps, c.read ? c.sps : SPS{1, 0, 0, 0, false});
    if (c.ffmpeg) expect_same(traced(dir, nal), c.sps);
  }
}

// A tick of one unit is 31 zero bits, which an encoder must escape.
TEST(SPSReader, TakesOutEmulationPrevention) {
  H264Nal writer(0x67);
  head(writer, 66);
  writer.ue(0).ue(2);
  picture(writer);
  vui(writer, 1, 0x300, false);
  const std::string raw = writer.done();
  const std::string nal = TestSupport::escape_nal(raw, 4);
  ASSERT_NE(nal, raw);
  SPS sps;
  ASSERT_TRUE(read_sps(nal, sps));
  EXPECT_EQ(sps.num_units_in_tick, 1u);
  EXPECT_EQ(sps.time_scale, 0x300u);
}

// x264's parameter sets, of each profile it makes and with the VUI fields
// before the timing that it writes, read as ffmpeg reads them.
TEST(SPSReader, ReadsRealParameterSetsAsFfmpegDoes) {
  struct Encoding {
    const char* what;
    const char* source;  // testsrc options
    const char* codec;
  } encodings[] = {
      {"Baseline at 23.976", "size=64x64:rate=24000/1001", "-pix_fmt yuv420p -profile:v baseline"},
      {"Main at 25 with B-frames", "size=64x64:rate=25", "-pix_fmt yuv420p -profile:v main -bf 2"},
      {"High at 29.97, interlaced", "size=64x64:rate=30000/1001", "-pix_fmt yuv420p -x264-params interlaced=1"},
      {"High at 50, sample aspect ratio, colour and chroma location", "size=64x64:rate=50",
       "-pix_fmt yuv420p -vf setsar=5/7 -x264-params "
       "videoformat=pal:colorprim=bt470bg:transfer=bt470bg:colormatrix=bt470bg:chromaloc=2:overscan=show"},
      {"High 10 at 59.94, cropped", "size=100x60:rate=60000/1001", "-pix_fmt yuv420p10le"},
      {"High 4:2:2", "size=64x64:rate=25", "-pix_fmt yuv422p"},
      {"High 4:4:4 Predictive, lossless", "size=64x64:rate=25", "-pix_fmt yuv444p -qp 0"},
      {"High with 16 reference frames", "size=64x64:rate=25", "-pix_fmt yuv420p -x264-params keyint=600:ref=16"},
  };
  TestSupport::TempDir dir;
  for (const Encoding& e : encodings) {
    SCOPED_TRACE(e.what);
    const std::string path = dir / "clip.h264";
    std::string output;
    ASSERT_EQ(
        TestSupport::run_command(std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=") + e.source +
                                     " -frames:v 2 -c:v libx264 " + e.codec + " -f h264 '" + path + "'",
                                 output),
        0)
        << output;
    const auto units = TestSupport::nal_units(TestSupport::read_file(path), 7);
    ASSERT_FALSE(units.empty());
    SPS sps;
    ASSERT_TRUE(read_sps(units[0], sps));
    expect_same(sps, traced(dir, units[0]));
    EXPECT_NE(sps.time_scale, 0u);
  }
}

}  // namespace
}  // namespace Torvex::H264
