/*
 * Drives BlockJudge with hand-made index blocks and checks what it takes, what it refuses and the
 * one line it logs. Small helpers build the blocks, a table of cases gives them with the order of
 * reading, and the parameterised test runs each case through a fresh judge. The limits come from
 * two files the fixture creates with known lengths, so an offset or reference can be set exactly
 * at an end or just past it. A judge keeps state between calls: its answer for a block depends on
 * those judged before, and a refusal lasts. A separate test covers a file that grows between calls
 * and a judge given no files.
 */
#include "media/index2/block_judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace Halvern::Index2 {
namespace {

// Block k of a case is presented as lying at byte k * 256, which is also the position the log line
// gives.
constexpr std::uint32_t BLOCK_SIZE = 256;
// The expected texts spell this length out as 10000, so changing it means changing them too.
constexpr std::uint64_t STREAM_BYTES = 10000;
// Shorter than the stream file, so a reference can lie well inside one file and past the end of
// the other: 376 bytes at 1692 end at 2068, past 1880 but far below 10000.
constexpr std::uint64_t FRAME_BYTES = 1880;
// Adding a length to a value this large wraps round. A reference of 376 bytes at PAST_ANY - 100
// would seem to end at byte 275, inside the stream file, so a plain sum compared with the size
// would let it through.
constexpr std::uint64_t PAST_ANY = std::numeric_limits<std::uint64_t>::max();

// A timing point.
Block timing(std::uint64_t offset, double npt) {
  return Testing::make_block(BLOCK_SIZE, offset, npt, Block::FLAG_NEW_NPT);
}

// Block `index` of a run of `count`.
Block run(std::uint16_t count, std::uint16_t index, std::uint64_t offset, double npt, std::uint32_t ref_length = 0,
          std::uint64_t ref_offset = 0) {
  // The first block of a run carries the intra flag and the later ones carry no such flag, which
  // matches how write_multi lays out a run.
  Block b = Testing::make_block(BLOCK_SIZE, offset, npt, index == 0 ? Block::FLAG_INTRA : 0);
  b.count = count;
  b.index = index;
  // The flag follows the length, so leaving out the reference arguments gives a block that claims
  // no reference data at all.
  if (ref_length) b.flags |= Block::FLAG_REF_DATA;
  b.ref_length = ref_length;
  b.ref_offset = ref_offset;
  return b;
}

// A block whose count stays 0 while its index does not, which the judge reports as an index
// outside any run. With index 1 it gives the text "index 1 outside any run".
Block outside_any_run(std::uint16_t index) {
  Block b = timing(0, 0);
  b.index = index;
  return b;
}

// The table fills this by position, so the order of the fields matters, and a new field belongs at
// the end with a default, as frame_file has. Cases that use the stream file for their references
// leave that last one out.
struct JudgeCase {
  const char* name;
  std::vector<Block> blocks;  // blocks 1, 2, ... of an index
  // The numbers start at 1, as in the log line. {3, 1, 2} reads the third block first, then goes
  // back to the first.
  std::vector<int> reads;     // the blocks in the order read; none: all of them forwards
  // This is a block's number, not its place in the reading order: read backwards as {3, 2, 1}, a
  // refusal of 2 comes at the second read.
  int refused;                // the block refused first; 0 none
  std::string why;            // what its Error line says of it
  bool frame_file = false;    // references name the frame file
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failures in
// place of a dump of the struct's bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class BlockJudgeTest : public ::testing::TestWithParam<JudgeCase> {
protected:
  // The files hold filler, and the cases are built around their lengths. Both descriptors stay
  // open for the whole test, since the judge is handed the descriptors and not the paths.
  void SetUp() override {
    stream = ::open(dir.write("a.ts", std::string(STREAM_BYTES, 'x')).c_str(), O_RDONLY);
    frames = ::open(dir.write("a.ts.hvf", std::string(FRAME_BYTES, 'x')).c_str(), O_RDONLY);
    ASSERT_GE(stream, 0);
    ASSERT_GE(frames, 0);
  }
  // GoogleTest calls this even when an assertion in SetUp failed. A descriptor that was not opened
  // is then -1, and closing it merely returns an error.
  void TearDown() override {
    ::close(stream);
    ::close(frames);
  }

  // As a member, the directory outlives TearDown, so the descriptors are closed before it is
  // destroyed. Each case gets its own fixture object and so its own files.
  TestSupport::TempDir dir;
  int stream = -1;
  int frames = -1;
};

// Each block is judged as it is read: those the indexer writes are taken
// in whatever order a reader reads them, and the first one it cannot have
// written is named, once, and refused with all after it.
TEST_P(BlockJudgeTest, NamesTheFirstBlockTheIndexerCannotHaveWritten) {
  const JudgeCase& c = GetParam();
  const std::string index = dir / "a.ts.hvi2";
  // The second descriptor is the file that references are measured against. Without a frame file
  // it is the stream again, and the flag decides whether the message says "stream file" or "frame
  // file".
  BlockJudge judge(index, BLOCK_SIZE, {stream, c.frame_file ? frames : stream, c.frame_file});
  std::vector<int> reads = c.reads;
  // An empty list stands for 1, 2, 3 and so on up to the number of blocks, so most cases need not
  // spell out a forward read.
  if (reads.empty())
    for (std::size_t k = 1; k <= c.blocks.size(); ++k) reads.push_back(static_cast<int>(k));
  TestSupport::LogCapture log;
  int refused = 0;
  for (const int k : reads) {
    // The same k picks the block from the vector, which starts at 0, and gives its place in the
    // file, where block 1 starts at byte 256. The widening to 64 bits comes before the product.
    const bool taken = judge.judge(c.blocks[static_cast<std::size_t>(k - 1)], k * std::uint64_t{BLOCK_SIZE});
    // Keeps the first refusal and lets the loop go on, because the blocks after it must be refused
    // too, even those that would be good by themselves.
    if (!taken && refused == 0) refused = k;
    // Nothing is taken after the first refused.
    EXPECT_EQ(taken, refused == 0) << "block " << k;
  }
  // A case that expects no refusal has 0 on both sides here, so a block wrongly refused shows up
  // with its number.
  EXPECT_EQ(refused, c.refused);
  EXPECT_EQ(judge.refused(), c.refused != 0);
  // Read after the loop, so it holds what was logged for the whole case and not just for the
  // refused block.
  const std::vector<std::string> errors = log.texts(1);
  if (c.refused == 0) {
    EXPECT_TRUE(errors.empty()) << errors.front();
    return;
  }
  // Stops the test if the count is wrong, since front() below needs an element. One line is due
  // however many blocks were refused: when block 1 of 2 is refused, block 2 is refused silently.
  ASSERT_EQ(errors.size(), 1u);
  // The whole line is compared, including the path and the position, so for block 3 it must say
  // "block 3 (byte 768)".
  EXPECT_EQ(errors.front(), "Index file " + index + " block " + std::to_string(c.refused) + " (byte " +
                                std::to_string(c.refused * BLOCK_SIZE) + "): " + c.why +
                                " - index not used from there");
}

// The cases go in pairs around a limit. A block may end exactly at byte 10000, but an offset of
// 10001 is refused. At offset 188 an NPT of 40 is taken and 40.002 is not, and one packet further
// on from 100 s, 150 s is too far. A run's start at 300 may follow timing points at 500 and 700,
// since the block before them lies at 100, but a start at 900 after blocks at 1000 and 1200 is
// refused against the one at 1000. GoogleTest builds test names from the case names, so they must
// be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Index2, BlockJudgeTest,
    ::testing::Values(
        // ---- what the indexer writes ----
        JudgeCase{"TimingPointsAlone", {timing(0, 0), timing(188, 0.04), timing(376, 0.08)}, {}, 0, ""},
        // Two times less than a millisecond apart are stored alike.
        JudgeCase{"TimingPointsOfOneMillisecond", {timing(188, 1.001), timing(376, 1.001)}, {}, 0, ""},
        JudgeCase{"RunsOneAfterAnother",
                  {run(2, 0, 564, 0.5), run(2, 1, 940, 0.52, 376, 940), run(1, 0, 1316, 0.54)},
                  {},
                  0,
                  ""},
        // Timing points measured while the run was collected come before it;
        // the run's blocks made after them lie after them.
        JudgeCase{"ARunBehindTheTimingPointsMeasuredInIt",
                  {run(1, 0, 100, 0.5), timing(500, 1.0), timing(700, 1.1), run(3, 0, 300, 0.9),
                   run(3, 1, 300, 0.9, 188, 300), run(3, 2, 800, 1.2), timing(900, 1.3)},
                  {},
                  0,
                  ""},
        JudgeCase{"TheSameBackwards",
                  {run(1, 0, 100, 0.5), timing(500, 1.0), timing(700, 1.1), run(3, 0, 300, 0.9),
                   run(3, 1, 300, 0.9, 188, 300), run(3, 2, 800, 1.2), timing(900, 1.3)},
                  {7, 6, 5, 4, 3, 2, 1},
                  0,
                  ""},
        // Blocks read apart are judged each on its own.
        JudgeCase{"ReadsThatJump", {timing(100, 1), timing(200, 2), timing(300, 3)}, {3, 1, 2}, 0, ""},
        JudgeCase{"AtTheFilesEnd", {run(1, 0, STREAM_BYTES, 5, 188, STREAM_BYTES - 188)}, {}, 0, ""},
        JudgeCase{"InTheFrameFile", {run(1, 0, 5000, 5, 1880, 0)}, {}, 0, "", true},

        // ---- offsets ----
        JudgeCase{"OffsetPastAnyFileFirst",
                  {timing(PAST_ANY, 0), timing(188, 1)},
                  {},
                  1,
                  "offset 18446744073709551615 past the end of the stream file at 10000"},
        JudgeCase{"OffsetPastAnyFileInTheMiddle",
                  {timing(0, 0), timing(PAST_ANY, 1), timing(376, 2)},
                  {},
                  2,
                  "offset 18446744073709551615 past the end of the stream file at 10000"},
        JudgeCase{"OffsetPastTheFileLast",
                  {timing(0, 0), timing(188, 1), timing(STREAM_BYTES + 1, 2)},
                  {},
                  3,
                  "offset 10001 past the end of the stream file at 10000"},
        JudgeCase{"OffsetBeforeTheBlockBefore",
                  {timing(0, 0), timing(376, 1), timing(188, 2)},
                  {},
                  3,
                  "offset 188 before offset 376 of block 2"},
        // The first block ahead of the second: the second is found behind it.
        JudgeCase{"FirstOffsetAheadOfTheSecond",
                  {timing(5000, 0), timing(188, 1), timing(376, 2)},
                  {},
                  2,
                  "offset 188 before offset 5000 of block 1"},
        JudgeCase{"OffsetAfterTheBlockAfterReadingBackwards",
                  {timing(0, 0), timing(376, 1), timing(188, 2)},
                  {3, 2, 1},
                  2,
                  "offset 376 after offset 188 of block 3"},
        // Ahead of its neighbour, but behind a block further back.
        JudgeCase{"TimingPointBehindAnEarlierBlock",
                  {timing(2000, 3), run(1, 0, 1500, 2.8), timing(1800, 3.1)},
                  {},
                  3,
                  "offset 1800 before offset 2000 of block 1"},
        JudgeCase{"RunBehindTheRunBefore",
                  {run(1, 0, 1000, 1), run(1, 0, 900, 1.1)},
                  {},
                  2,
                  "offset 900 before offset 1000 of block 1"},
        // Behind its timing point, but also behind what came before that.
        JudgeCase{"RunBehindTheBlocksBeforeItsTimingPoints",
                  {run(1, 0, 1000, 1), timing(1200, 1.2), run(1, 0, 900, 1.1)},
                  {},
                  3,
                  "offset 900 before offset 1000 of block 1"},
        JudgeCase{"RunGoingBackInsideItself",
                  {run(2, 0, 1000, 1), run(2, 1, 800, 1)},
                  {},
                  2,
                  "offset 800 before offset 1000 of block 1"},

        // ---- NPTs ----
        JudgeCase{"NptNotANumber",
                  {timing(0, 0), timing(188, std::numeric_limits<double>::quiet_NaN())},
                  {},
                  2,
                  "NPT nan is no time"},
        JudgeCase{"NptInfinite",
                  {timing(0, std::numeric_limits<double>::infinity()), timing(188, 1)},
                  {},
                  1,
                  "NPT inf is no time"},
        JudgeCase{"NptRunningBack",
                  {timing(0, 0), timing(188, 2), timing(376, 1.5)},
                  {},
                  3,
                  "NPT 1.500 before NPT 2.000 of block 2"},
        // The clock moves on by at most 20 s a packet.
        JudgeCase{"NptTheLargestStored",
                  {timing(0, 0), timing(188, 4294967.295), timing(376, 2)},
                  {},
                  2,
                  "NPT 4294967.295 further than the clock gets by offset 188"},
        JudgeCase{"NptAsFarAsTheClockGets", {timing(0, 20), timing(188, 40), timing(376, 60)}, {}, 0, ""},
        JudgeCase{"NptFurtherThanTheClockGets",
                  {timing(0, 0), timing(188, 40.002)},
                  {},
                  2,
                  "NPT 40.002 further than the clock gets by offset 188"},
        JudgeCase{"NptFurtherThanTheClockGetsFromTheBlockBefore",
                  {timing(9400, 100), timing(9588, 150)},
                  {},
                  2,
                  "NPT 150.000 too far after NPT 100.000 of block 1"},
        JudgeCase{"NptFurtherThanTheClockGetsReadingBackwards",
                  {timing(9400, 100), timing(9588, 150)},
                  {2, 1},
                  1,
                  "NPT 100.000 too far before NPT 150.000 of block 2"},
        JudgeCase{"RunStartBehindTheRunBeforeInTime",
                  {run(1, 0, 1000, 1), run(1, 0, 1000, 0.9)},
                  {},
                  2,
                  "NPT 0.900 before NPT 1.000 of block 1"},

        // ---- runs ----
        JudgeCase{"IndexPastItsRun", {run(2, 2, 0, 0)}, {}, 1, "index 2 of a run of 2"},
        JudgeCase{"IndexOutsideAnyRun", {timing(0, 0), outside_any_run(1)}, {}, 2, "index 1 outside any run"},
        JudgeCase{"RunCutShort",
                  {run(3, 0, 0, 0), run(3, 1, 0, 0), timing(188, 1)},
                  {},
                  3,
                  "a timing point after index 1 of a run of 3 in block 2"},
        JudgeCase{"RunSkippingABlock",
                  {run(3, 0, 0, 0), run(3, 2, 0, 0)},
                  {},
                  2,
                  "index 2 of a run of 3 after index 0 of a run of 3 in block 1"},
        JudgeCase{"RunOfAnotherCount",
                  {run(3, 0, 0, 0), run(2, 1, 0, 0)},
                  {},
                  2,
                  "index 1 of a run of 2 after index 0 of a run of 3 in block 1"},
        JudgeCase{"RunWithoutItsStartReadingBackwards",
                  {timing(0, 0), run(2, 1, 188, 1)},
                  {2, 1},
                  1,
                  "a timing point before index 1 of a run of 2 in block 2"},

        // ---- references ----
        JudgeCase{"ReferencePastTheFile",
                  {run(1, 0, 0, 0, 376, STREAM_BYTES - 188)},
                  {},
                  1,
                  "reference of 376 bytes at 9812 past the end of the stream file at 10000"},
        JudgeCase{"ReferenceWrappingPastAnyFile",
                  {run(1, 0, 0, 0, 376, PAST_ANY - 100)},
                  {},
                  1,
                  "reference of 376 bytes at 18446744073709551515 past the end of the stream file at 10000"},
        JudgeCase{"ReferencePastTheFrameFile",
                  {run(1, 0, 0, 0, 376, FRAME_BYTES - 188)},
                  {},
                  1,
                  "reference of 376 bytes at 1692 past the end of the frame file at 1880",
                  true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file still being written has grown past what the judge last read of
// its size; without a file there is no bound.
TEST(BlockJudge, ReadsTheSizeAgainOfAFileThatMayHaveGrown) {
  TestSupport::TempDir dir;
  const std::string path = dir.write("a.ts", std::string(1000, 'x'));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  TestSupport::LogCapture log;
  // Both descriptors are the same file here, and the judge lives across the rewrite below, so a
  // size it kept from the first call would be out of date.
  BlockJudge judge(dir / "a.ts.hvi2", BLOCK_SIZE, {fd, fd, false});
  // An offset equal to the file's size of 1000 is still within bounds.
  EXPECT_TRUE(judge.judge(timing(1000, 1), BLOCK_SIZE));
  // Rewrites the file under the same path while fd stays open. The new size has to be seen through
  // that old descriptor.
  dir.write("a.ts", std::string(3000, 'x'));
  // 2000 lies past the 1000 bytes known at the first call, so it can be taken only if the size is
  // read again.
  EXPECT_TRUE(judge.judge(timing(2000, 2), 2 * BLOCK_SIZE));
  // One byte past the new size of 3000, which shows that the bound still holds after it has moved.
  EXPECT_FALSE(judge.judge(timing(3001, 3), 3 * BLOCK_SIZE));
  ::close(fd);

  // The empty braces give the judge no files, so neither offsets nor references have an end to be
  // measured against.
  BlockJudge unbounded(dir / "a.ts.hvi2", BLOCK_SIZE, {});
  // The reference would run past the largest 64-bit number, and even that is taken when there is
  // no file.
  EXPECT_TRUE(unbounded.judge(run(1, 0, PAST_ANY - 1, 1, 376, PAST_ANY - 10), BLOCK_SIZE));
  // The one line comes from the refusal at 3001; the judge without files must add none.
  EXPECT_EQ(log.texts(1).size(), 1u);
}

}  // namespace
}  // namespace Halvern::Index2
