// tsindexer on streams made by ffmpeg, with ffprobe as the reference: the
// access points of the index lie where ffprobe finds the key frames, each
// frame rebuilt from the index decodes as one key frame, and the report's
// duration and rate agree with ffprobe's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "index2_file.h"
#include "media/index2/reader.h"
#include "sample_frames.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "tsindexer_program.h"

namespace Halvern::IndexGen {
namespace {

using Index2::Block;
using Testing::access_points;
using Testing::AccessPoint;
using Testing::decoded_frames;
using Testing::key_frames;
using Testing::KeyFrame;
using Testing::read_index;
using Testing::run_tsindexer;
using TestSupport::read_file;
using TestSupport::run_command;

double ffprobe_value(const std::string& path, const std::string& entry) {
  std::string out;
  run_command("ffprobe -v error -show_entries format=" + entry + " -of default=nw=1:nk=1 '" + path + "'", out);
  return std::atof(out.c_str());
}

// A number from a report line "<label>\t<number>\t...".
double reported(const std::string& err, const std::string& label) {
  const auto at = err.find(label + "\t");
  if (at == std::string::npos) {
    ADD_FAILURE() << label << " not reported:\n" << err;
    return -1;
  }
  return std::atof(err.c_str() + at + label.size() + 1);
}

struct Variant {
  const char* what;
  TestSupport::SampleVideo video;
  bool frame_file;
  std::size_t junk;  // bytes before the first packet
};

class TsindexerStream : public ::testing::TestWithParam<Variant> {};

TEST_P(TsindexerStream, IndexMatchesFfprobe) {
  const Variant& v = GetParam();
  const std::string sample = TestSupport::sample_stream(v.video);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  std::string input = sample;
  if (v.junk) {
    // Sync bytes here and there, but never ten in a row 188 apart.
    std::string junk(v.junk, '\x5A');
    for (std::size_t i = 0; i < junk.size(); i += 188 * 3) junk[i] = '\x47';
    input = dir.write("junk.ts", junk + read_file(sample));
  }
  const std::string index = dir / "clip.hvi2", frames = dir / "clip.hvf";
  std::vector<std::string> args{input, index};
  if (v.frame_file) args = {"-IX", frames, input, index};
  const Testing::ProgramRun run = run_tsindexer(args);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err.find("Aligned with start of TS stream at byte " + std::to_string(v.junk)) != std::string::npos,
            v.junk != 0)
      << run.err;

  const std::vector<KeyFrame> keys = key_frames(sample);
  ASSERT_GE(keys.size(), 5u);
  Index2::Header header;
  const std::vector<Block> blocks = read_index(index, header);
  EXPECT_EQ(header.block_size, 256u);
  EXPECT_EQ(header.flags, v.frame_file ? 1u : 0u);
  const std::vector<AccessPoint> points = access_points(blocks, read_file(v.frame_file ? frames : input));
  ASSERT_EQ(points.size(), keys.size()) << run.err;
  EXPECT_NE(run.err.find("Creating index of " + std::to_string(keys.size()) + " blocks"), std::string::npos);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(points[k].offset, keys[k].pos + v.junk);
    // NPT runs from the first PCR, the key frames' PTS from their own
    // start: the two differ by the mux delay, which varies a little.
    EXPECT_NEAR(points[k].npt, keys[k].pts - keys[0].pts, 0.05);
    const std::string frame = dir.write("frame.ts", points[k].bytes);
    EXPECT_EQ(decoded_frames(frame), std::vector<std::string>{"1,I"});
  }

  EXPECT_NEAR(reported(run.err, "Duration:"), ffprobe_value(sample, "duration"), 0.1);
  const double rate = ffprobe_value(sample, "bit_rate");
  EXPECT_NEAR(reported(run.err, "Average rate:"), rate, rate * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Samples, TsindexerStream,
                         ::testing::Values(Variant{"Mpeg2", TestSupport::SampleVideo::MPEG2, false, 0},
                                           Variant{"Mpeg2FrameFile", TestSupport::SampleVideo::MPEG2, true, 0},
                                           Variant{"Mpeg2AfterJunk", TestSupport::SampleVideo::MPEG2, false, 3001},
                                           Variant{"H264", TestSupport::SampleVideo::H264, false, 0},
                                           Variant{"H264FrameFile", TestSupport::SampleVideo::H264, true, 0},
                                           Variant{"H264AfterJunk", TestSupport::SampleVideo::H264, false, 1000}),
                         [](const auto& test) { return std::string(test.param.what); });

// An index of timing points only (-S) still lets the server seek to the
// start and to every timing point, with and without access-point alignment.
TEST(TsindexerPcrOnly, TheServerSeeksToEveryTimingPoint) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  const std::string index = dir / "clip.hvi2";
  const Testing::ProgramRun run = run_tsindexer({"-S", sample, index});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("Capturing only PCR timing, not video frames"), std::string::npos);
  Index2::Header header;
  const std::vector<Block> blocks = read_index(index, header);
  ASSERT_GT(blocks.size(), 100u);  // a PCR every 20 ms or so
  for (std::size_t k = 1; k < blocks.size(); ++k) {
    EXPECT_GT(blocks[k].npt, blocks[k - 1].npt);
    EXPECT_GT(blocks[k].offset, blocks[k - 1].offset);
  }
  for (bool intra : {false, true}) {
    SCOPED_TRACE(intra);
    Index2::Reader reader(index);
    ASSERT_TRUE(reader.is_valid());
    double npt = 0;
    std::uint64_t offset = 1, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, intra, offset, position));
    EXPECT_EQ(npt, 0);
    EXPECT_EQ(offset, 0u);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      npt = blocks[k].npt;
      ASSERT_TRUE(reader.find_npt(npt, intra, offset, position)) << k;
      EXPECT_EQ(npt, blocks[k].npt) << k;
      EXPECT_EQ(offset, blocks[k].offset) << k;
    }
  }
}

// A frame file that cannot be written fails the run, and the index made so
// far is removed rather than left to look usable.
TEST(TsindexerOutput, AFailedRunLeavesNoIndex) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  const Testing::ProgramRun run = run_tsindexer({"-IX", "/dev/full", sample, dir / "clip.hvi2"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("Can't write output file: /dev/full"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Duration:"), std::string::npos);
  EXPECT_EQ(::access((dir / "clip.hvi2").c_str(), F_OK), -1);
}

// Standard input is indexed as a file is, and named "pipe".
TEST(TsindexerInput, StandardInput) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::H264);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  ASSERT_EQ(run_tsindexer({sample, dir / "file.hvi2"}).code, 0);
  std::string out;
  EXPECT_EQ(run_command("cd '" + dir.path() + "' && '" + Testing::tsindexer_program() + "' - < '" + sample + "'", out),
            0)
      << out;
  EXPECT_NE(out.find("Indexing pipe into -.hvi2"), std::string::npos) << out;
  EXPECT_EQ(read_file(dir / "-.hvi2"), read_file(dir / "file.hvi2"));
}

// -d writes the access points to standard output: with the tables a
// stream of key frames; with -n for H.264 each starts with its header PES.
TEST(TsindexerDump, AccessPointsOnStandardOutput) {
  TestSupport::TempDir dir;
  const std::string mpeg2 = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  const std::string h264 = TestSupport::sample_stream(TestSupport::SampleVideo::H264);
  ASSERT_FALSE(mpeg2.empty() || h264.empty());
  const std::size_t keys = key_frames(mpeg2).size();

  Testing::ProgramRun run = run_tsindexer({"-d", mpeg2, dir / "a.hvi2"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(decoded_frames(dir.write("dump.ts", run.out)), std::vector<std::string>(keys, "1,I"));

  run = run_tsindexer({"-d", "-s", mpeg2, dir / "b.hvi2"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");

  run = run_tsindexer({"-d", "-n", h264, dir / "c.hvi2"});
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  ASSERT_EQ(run.out.size() % 188, 0u);
  std::size_t headers = 0;
  for (std::size_t at = 0; at < run.out.size(); at += 188) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(run.out[at + i]); };
    EXPECT_EQ((b(1) & 0x1F) << 8 | b(2), 0x100) << at;  // video only: no tables
    const bool start = b(1) & 0x40;
    const bool discontinuity = (b(3) & 0x20) && b(4) > 0 && (b(5) & 0x80);
    // A header PES: its start code and a stream id of video 0.
    if (start && discontinuity && run.out.compare(at + 5 + b(4), 4, "\x00\x00\x01\xE0", 4) == 0) ++headers;
  }
  EXPECT_EQ(headers, key_frames(h264).size());
}

}  // namespace
}  // namespace Halvern::IndexGen
