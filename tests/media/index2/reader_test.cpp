#include "media/index2/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/seek_clips.h"
#include "support/temp_dir.h"

namespace Halvern::Index2 {
namespace {

using Testing::build_index;
using Testing::make_block;

constexpr std::uint64_t BYTES_PER_SECOND = 100000;

// An index like the indexer makes for a 60 s stream: a NEW-NPT block every
// second followed by two blocks of the same NPT, and an access point (INTRA,
// not NEW-NPT) every ten seconds, just after the second's timing point.
std::vector<Block> generated_index(int seconds) {
  std::vector<Block> blocks;
  for (int s = 0; s <= seconds; ++s) {
    std::uint64_t base = s * BYTES_PER_SECOND;
    blocks.push_back(make_block(0, base, s, Block::FLAG_NEW_NPT));
    if (s == seconds) break;
    std::uint32_t extra = s % 10 == 0 ? Block::FLAG_INTRA : 0;
    blocks.push_back(make_block(0, base + 1880, s, extra));
    blocks.push_back(make_block(0, base + 3760, s, 0));
  }
  return blocks;
}

class Index2ReaderTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
  std::string write_index(const std::vector<Block>& blocks, std::uint32_t flags = 0) {
    return dir.write("a.ts.hvi2", build_index(GetParam(), blocks, flags));
  }

  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
};

TEST_P(Index2ReaderTest, FindNpt) {
  const std::uint32_t bs = GetParam();
  Reader reader(write_index(generated_index(60)));
  ASSERT_TRUE(reader.is_valid());
  EXPECT_EQ(reader.get_block_size(), bs);

  struct Case {
    double npt;
    bool intra;
    double found;
    std::uint64_t offset;
  } cases[] = {
      {25.5, false, 25, 25 * BYTES_PER_SECOND},
      {25.5, true, 30, 30 * BYTES_PER_SECOND + 1880},
      {25.0, false, 25, 25 * BYTES_PER_SECOND},
      {30.0, true, 30, 30 * BYTES_PER_SECOND + 1880},
      {1.2, false, 1, BYTES_PER_SECOND},
      // The probe lands on a block inside second 59, which then stands; no
      // access point follows it, so alignment leaves it too.
      {59.9, false, 59, 59 * BYTES_PER_SECOND + 3760},
      {59.9, true, 59, 59 * BYTES_PER_SECOND + 3760},
      {60.0, true, 60, 60 * BYTES_PER_SECOND},
      {75.0, true, 60, 60 * BYTES_PER_SECOND},  // snapped to the end, no alignment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.npt << (c.intra ? " intra" : ""));
    double npt = c.npt;
    std::uint64_t offset = 1, position = 1;
    ASSERT_TRUE(reader.find_npt(npt, c.intra, offset, position));
    EXPECT_DOUBLE_EQ(npt, c.found);
    EXPECT_EQ(offset, c.offset);
    // The position names the block whose offset was returned.
    ASSERT_EQ(position % bs, 0u);
    Block at;
    ASSERT_TRUE(reader.read_block(position, at));
    EXPECT_EQ(at.offset, c.offset);
  }
}

// A timing point every 100 ms, with an access point and a run of up to five
// more blocks of its NPT at each second: every NPT is found at its timing
// point (or within its run), and aligned to the next access point when asked.
TEST_P(Index2ReaderTest, SweepOverUnevenIndex) {
  std::vector<Block> blocks;
  for (int tenth = 0; tenth <= 600; ++tenth) {
    std::uint64_t base = tenth * BYTES_PER_SECOND / 10;
    double npt = tenth / 10.0;
    bool access = tenth % 10 == 0 && tenth < 600;
    blocks.push_back(make_block(0, base, npt, Block::FLAG_NEW_NPT));
    if (!access) continue;
    blocks.push_back(make_block(0, base + 188, npt, Block::FLAG_INTRA));
    for (int i = 0; i < (tenth * 7) % 6; ++i) blocks.push_back(make_block(0, base + 376 + 188 * i, npt, 0));
  }
  Reader reader(write_index(blocks));
  for (int step = 1; step < 600; ++step) {
    double wanted = step / 10.0 + 0.05;
    SCOPED_TRACE(wanted);
    double npt = wanted;
    std::uint64_t offset = 0, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, false, offset, position));
    EXPECT_NEAR(npt, step / 10.0, 0.001);  // stored in whole milliseconds
    EXPECT_GE(offset, step * BYTES_PER_SECOND / 10);
    EXPECT_LT(offset, (step + 1) * BYTES_PER_SECOND / 10);

    npt = wanted;
    ASSERT_TRUE(reader.find_npt(npt, true, offset, position));
    int second = step / 10 + 1;  // the first access point not before it
    if (second < 60) {
      EXPECT_DOUBLE_EQ(npt, second);
      EXPECT_EQ(offset, second * BYTES_PER_SECOND + 188);
    }
  }
}

TEST_P(Index2ReaderTest, FrontNeedsNoBlocks) {
  const std::uint32_t bs = GetParam();
  const std::string path = write_index({});
  Reader reader(path);
  ASSERT_TRUE(reader.is_valid());
  for (double wanted : {0.0, -1.0}) {
    double npt = wanted;
    std::uint64_t offset = 7, position = 7;
    EXPECT_TRUE(reader.find_npt(npt, true, offset, position));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(position, bs);
    EXPECT_EQ(npt, wanted);
  }
  double npt = 5;
  std::uint64_t offset = 0, position = 0;
  EXPECT_FALSE(reader.find_npt(npt, false, offset, position));
  EXPECT_TRUE(log.contains("No blocks in index file " + path, 1));
  EXPECT_EQ(reader.get_bitrate(), 0);
}

TEST_P(Index2ReaderTest, NextBlockStepsOneBlockSize) {
  auto blocks = generated_index(3);
  Reader reader(write_index(blocks));
  Block b;
  ASSERT_TRUE(reader.read_block(GetParam() * 2 + 1, b));  // rounded down to the second block
  EXPECT_EQ(b.offset, blocks[1].offset);
  for (std::size_t i = 2; i < blocks.size(); ++i) {
    ASSERT_TRUE(reader.read_block(0, b));
    EXPECT_EQ(b.offset, blocks[i].offset);
    EXPECT_EQ(b.block_size, GetParam());
  }
  EXPECT_FALSE(reader.read_block(0, b));  // end of file: no log line
  EXPECT_FALSE(log.contains("Corrupt"));
}

TEST_P(Index2ReaderTest, Bitrate) {
  Reader reader(write_index({make_block(0, 0, 0, 1), make_block(0, 3750000, 10.0, 1)}));
  EXPECT_EQ(reader.get_bitrate(), 3000000);

  // 2^40 bytes in 1 ms: no int holds that rate.
  Reader huge(write_index({make_block(0, 0, 0, 1), make_block(0, 1ull << 40, 0.001, 1)}));
  EXPECT_EQ(huge.get_bitrate(), 0);

  // A block still being written at the end does not count yet.
  const std::string whole = build_index(GetParam(), {make_block(0, 0, 0, 1), make_block(0, 3750000, 10.0, 1)});
  Reader growing(dir.write("growing.hvi2", whole + whole.substr(GetParam(), GetParam() / 2)));
  EXPECT_EQ(growing.get_bitrate(), 3000000);

  Reader no_npt(
      dir.write("untimed.hvi2", build_index(GetParam(), {make_block(0, 0, 0, 1), make_block(0, 3750000, 0, 1)})));
  EXPECT_EQ(no_npt.get_bitrate(), 0);
  EXPECT_TRUE(log.contains("Last block in index file " + dir / "untimed.hvi2" + " has no NPT", 1));
}

// A probe that lands on a block without NEW-NPT looks at most 16 blocks on.
TEST_P(Index2ReaderTest, NewNptScanLimit) {
  for (int plain : {15, 16}) {
    SCOPED_TRACE(plain);
    std::vector<Block> blocks;
    for (int i = 0; i <= plain; ++i) blocks.push_back(make_block(0, i * 188, 0, 0));
    blocks.push_back(make_block(0, 100000, 2, Block::FLAG_NEW_NPT));
    blocks.push_back(make_block(0, 500000, 10, Block::FLAG_NEW_NPT));
    Reader reader(write_index(blocks));
    double npt = 0.001;
    std::uint64_t offset = 0, position = 0;
    log.clear();
    bool found = reader.find_npt(npt, false, offset, position);
    EXPECT_EQ(found, plain == 15);
    EXPECT_EQ(log.contains("No NEW_NPT found in 16 blocks - giving up", 1), plain == 16);
    if (found) {
      EXPECT_EQ(offset, 0u);
    }
  }
}

// An access point's run may go back behind the timing point before it (one
// measured while the run was collected): a lookup that meets the two finds
// their NPTs out of order and gives up.
TEST_P(Index2ReaderTest, MisorderedNpts) {
  Block run = make_block(0, 1000, 3, 1);
  run.count = 1;
  Reader reader(write_index({make_block(0, 0, 5, 1), run, make_block(0, 2000, 8, 1), make_block(0, 9000, 10, 1)}));
  double npt = 0.5;
  std::uint64_t offset = 0, position = 0;
  EXPECT_FALSE(reader.find_npt(npt, false, offset, position));
  EXPECT_TRUE(log.contains("Index NPTs are mis-ordered (delta -2) - giving up", 1));
}

TEST_P(Index2ReaderTest, IntraPoints) {
  std::vector<Block> blocks;
  for (double npt : {1.0, 3.0, 3.5, 8.0, 9.0})
    blocks.push_back(make_block(0, static_cast<std::uint64_t>(npt * 1000), npt, Block::FLAG_INTRA));
  blocks.push_back(make_block(0, 10000, 9.5, Block::FLAG_NEW_NPT));
  Reader reader(write_index(blocks));
  std::vector<std::pair<double, std::uint64_t>> points;
  ASSERT_TRUE(reader.get_intra_points(2, points));
  std::vector<std::pair<double, std::uint64_t>> expected = {{0, 0}, {3, 3000}, {8, 8000}, {9, 9000}};
  EXPECT_EQ(points, expected);
}

// A timing point every 10 ms (a block each), with one access point far
// on: the aligned lookup walks many stretches of the file to reach it.
std::vector<Block> sparse_access_points(int blocks, int intra_at) {
  std::vector<Block> out;
  for (int k = 0; k < blocks; ++k)
    out.push_back(make_block(0, k * 188ull, k / 100.0, Block::FLAG_NEW_NPT | (k == intra_at ? Block::FLAG_INTRA : 0)));
  return out;
}

// The lookup of 2.0 lands on block 200; the access point lies `ahead` blocks
// on. It is found when the scan limit takes in that many blocks after the
// one found (the limit counts from that block itself); otherwise, or when
// there is none, the lookup stays where it landed.
TEST_P(Index2ReaderTest, AlignmentScansAcrossStretchesUpToItsLimit) {
  const std::uint32_t bs = GetParam();
  struct Case {
    int ahead;  // -1: no access point
    std::uint64_t limit;
    bool aligned;
    bool limit_logged;
  } cases[] = {
      {700, Reader::SCAN_LIMIT, true, false},  // several stretches on
      {700, 701, true, false},
      {700, 700, false, true},
      {-1, Reader::SCAN_LIMIT, false, false},  // the index ends first
      {-1, 100, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ahead << " blocks ahead, limit " << c.limit);
    const int intra_at = c.ahead < 0 ? -1 : 200 + c.ahead;
    Reader reader(write_index(sparse_access_points(1000, intra_at)), c.limit);
    log.clear();
    double npt = 2.005;
    std::uint64_t offset = 0, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, true, offset, position));
    const int found = c.aligned ? intra_at : 200;
    EXPECT_DOUBLE_EQ(npt, found / 100.0);
    EXPECT_EQ(offset, found * 188ull);
    EXPECT_EQ(position, (found + 1ull) * bs);
    EXPECT_EQ(
        log.contains(
            "No access point within " + std::to_string(c.limit) + " blocks of NPT 2.005 - staying at offset 37600", 3),
        c.limit_logged);
  }
}

// A corrupt block where the search goes on, or a file that ends inside a
// block, ends the search cleanly at the position found without alignment.
TEST_P(Index2ReaderTest, ABrokenBlockEndsTheAlignmentSearch) {
  const std::uint32_t bs = GetParam();
  std::string index = build_index(bs, sparse_access_points(1000, 900));
  std::string corrupt = index;
  corrupt[(300 + 1) * bs + 32] = '\x7f';  // block 300 claims more inline bytes than it holds
  // Blocks up to 399 and half of the next; the last whole one ends the
  // file as far as the lookup is concerned.
  std::string cut = index.substr(0, 401 * bs + bs / 2);
  struct Case {
    const char* name;
    std::string bytes;
    bool corrupt;  // logged as such; a cut file ends silently
  } cases[] = {
      {"corrupt", corrupt, true},
      {"cut", cut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(dir.write(std::string(c.name) + ".hvi2", c.bytes));
    log.clear();
    double npt = 2.005;
    std::uint64_t offset = 0, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, true, offset, position));
    EXPECT_DOUBLE_EQ(npt, 2.0);
    EXPECT_EQ(offset, 200 * 188u);
    EXPECT_EQ(log.contains("Corrupt HVI2 file " + dir / (std::string(c.name) + ".hvi2") +
                               ": Channel error (1): Block data too long",
                           1),
              c.corrupt);
    EXPECT_FALSE(log.contains("No access point within"));
  }
}

// Timing points every 0.5 s up to 4.5 s, then the end at 50 s: from the
// first probe the step scaled by 0.5 s a block reaches the last block, whose
// time lies past the one asked. The lookup goes back for the timing point
// before it, rather than answering with the end of the file.
TEST_P(Index2ReaderTest, AProbeOnTheLastBlockPastTheTimeAskedGoesBack) {
  std::vector<Block> blocks;
  for (int k = 0; k < 10; ++k) blocks.push_back(make_block(0, k * 50000ull, k * 0.5, Block::FLAG_NEW_NPT));
  blocks.push_back(make_block(0, 5000000, 50, Block::FLAG_NEW_NPT));
  Reader reader(write_index(blocks));
  for (const double wanted : {5.2, 4.6, 20.0}) {
    SCOPED_TRACE(wanted);
    double npt = wanted;
    std::uint64_t offset = 0, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, false, offset, position));
    EXPECT_EQ(npt, 4.5);
    EXPECT_EQ(offset, 450000u);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Index2ReaderTest, ::testing::Values(37u, 100u, 256u, 512u));

// A stream of `seconds` indexed as tsindexer does with blocks of `bs`
// bytes: a timing point every 40 ms, and every 0.48 s an access point whose
// tables, stream headers and changed first packet (752 bytes) lie inline,
// cut into the blocks' data room, the first block INTRA, and whose other
// packets the last block references.
std::vector<Block> indexed_stream(std::uint32_t bs, int seconds) {
  constexpr std::uint64_t TICK_BYTES = BYTES_PER_SECOND / 25;
  const std::string inline_data(752, 'G');
  const std::size_t room = bs - Block::HEADER_SIZE;
  std::vector<Block> blocks;
  for (int k = 0; k <= seconds * 25; ++k) {
    const double npt = k * 0.04;
    const std::uint64_t offset = k * TICK_BYTES;
    blocks.push_back(make_block(0, offset, npt, k ? Block::FLAG_NEW_NPT : 0));
    if (k % 12 != 0 || k == seconds * 25) continue;
    const auto count = static_cast<std::uint16_t>((inline_data.size() + room - 1) / room);
    for (std::uint16_t i = 0; i < count; ++i) {
      Block b = make_block(0, offset + 188, npt, i == 0 ? Block::FLAG_INTRA : 0);
      b.count = count;
      b.index = i;
      b.data = inline_data.substr(i * room, room);
      if (i + 1 == count) {
        b.flags |= Block::FLAG_REF_DATA;
        b.ref_offset = offset + 376;
        b.ref_length = 1880;
      }
      blocks.push_back(b);
    }
  }
  return blocks;
}

// Every NPT of the stream is found as with blocks of the default size, at
// the timing point before it and, aligned, at the first access point not
// before it: the hundreds of blocks an access point takes in small blocks
// are no more of the index than the few it takes in 256-byte ones.
TEST(Index2Reader, SeeksOverSmallBlocksLandAsOverDefaultOnes) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  for (const std::uint32_t bs : {37u, 64u, 100u, 256u}) {
    SCOPED_TRACE(bs);
    Reader reader(dir.write("s" + std::to_string(bs) + ".hvi2", build_index(bs, indexed_stream(bs, 20))));
    for (int step = 1; step < 200; step += 3) {
      const double wanted = step / 10.0 + 0.013;
      SCOPED_TRACE(wanted);
      double npt = wanted;
      std::uint64_t offset = 0, position = 0;
      ASSERT_TRUE(reader.find_npt(npt, false, offset, position));
      const int tick = static_cast<int>(wanted / 0.04);
      EXPECT_NEAR(npt, tick * 0.04, 0.0015);
      // The timing point, or a block of the access point's run after it.
      EXPECT_GE(offset, tick * BYTES_PER_SECOND / 25);
      EXPECT_LT(offset, (tick + 1) * BYTES_PER_SECOND / 25);

      npt = wanted;
      ASSERT_TRUE(reader.find_npt(npt, true, offset, position));
      const int access = tick / 12 * 12 + 12;  // the tick of the first access point after it
      if (access >= 20 * 25) continue;
      EXPECT_NEAR(npt, access * 0.04, 0.0015);
      EXPECT_EQ(offset, access * BYTES_PER_SECOND / 25 + 188);
      Block at(bs);
      ASSERT_TRUE(reader.read_block(position, at));
      EXPECT_EQ(at.flags & Block::FLAG_INTRA, Block::FLAG_INTRA);
    }
  }
  EXPECT_FALSE(log.contains("No NEW_NPT"));
  EXPECT_FALSE(log.contains("No access point within"));
}

// The NEW-NPT search after a probe passes over as much of an index as 16
// blocks of 256 bytes hold: blocks with inline data count by their data
// room (one byte in 37-byte blocks, 28 in 64-byte ones, every block of 256
// bytes and up as one), blocks without count one each.
TEST(Index2Reader, TheNewNptSearchSpansSixteenDefaultBlocksOfData) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  const struct {
    std::uint32_t bs;
    bool with_data;
    int plain;  // blocks before the NEW-NPT one
    bool found;
  } cases[] = {
      {37, true, 3519, true}, {37, true, 3520, false}, {64, true, 125, true}, {64, true, 126, false},
      {256, true, 15, true},  {256, true, 16, false},  {512, true, 15, true}, {512, true, 16, false},
      {37, false, 15, true},  {37, false, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plain << " blocks of " << c.bs << (c.with_data ? " with data" : ""));
    std::vector<Block> blocks;
    for (int i = 0; i <= c.plain; ++i) {
      blocks.push_back(make_block(0, i * 188ull, 0, 0));
      if (c.with_data && i > 0) blocks.back().data = "G";
    }
    blocks.push_back(make_block(0, 1000000, 2, Block::FLAG_NEW_NPT));
    blocks.push_back(make_block(0, 5000000, 10, Block::FLAG_NEW_NPT));
    Reader reader(dir.write("w.hvi2", build_index(c.bs, blocks)));
    double npt = 0.001;
    std::uint64_t offset = 0, position = 0;
    log.clear();
    EXPECT_EQ(reader.find_npt(npt, false, offset, position), c.found);
    EXPECT_EQ(log.contains("No NEW_NPT found in " + std::to_string(c.plain) + " blocks - giving up", 1), !c.found);
  }
}

TEST(Index2Reader, UnusableFiles) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;

  Reader missing((dir / "none.hvi2"));
  EXPECT_FALSE(missing.is_valid());
  EXPECT_TRUE(log.lines().empty());
  Block b;
  double npt = 1;
  std::uint64_t offset = 0, position = 0;
  EXPECT_FALSE(missing.read_block(256, b));
  EXPECT_FALSE(missing.find_npt(npt, false, offset, position));
  EXPECT_EQ(missing.get_bitrate(), 0);

  std::string path = dir.write("bad.hvi2", std::string(256, 'x'));
  Reader bad(path);
  EXPECT_FALSE(bad.is_valid());
  EXPECT_TRUE(log.contains("File " + path + " is not a valid HVI2 file: Channel error (2): Not a HVI2 file", 1));

  // A zero block size would make every block position a division by zero.
  Testing::StringWriter out;
  out.write_nbo_32(Header::MAGIC);
  out.write_nbo_32(16);
  out.write_nbo_32(0);
  out.write_nbo_32(0);
  Reader zero(dir.write("zero.hvi2", out.bytes));
  EXPECT_FALSE(zero.is_valid());
}

// What is wrong with a file's content is said by the first reader that
// finds it, not by every reader made on the file after it (each lookup of
// every stream, each pass of a loop), and again once a new file is at the
// path.
TEST(Index2Reader, AFaultOfTheFileIsSaidOnceForEachFile) {
  std::string corrupt = build_index(256, sparse_access_points(10, 0));
  corrupt[10 * 256 + 32] = '\x7f';  // the last block claims more inline bytes than it holds
  const struct Case {
    const char* name;
    std::string bytes;
    std::string said;  // after the path
  } cases[] = {
      {"not an index", std::string(256, 'x'), " is not a valid HVI2 file: "},
      {"no blocks", build_index(256, {}), "No blocks in index file "},
      {"no time", build_index(256, {make_block(0, 0, 0, 1), make_block(0, 3750000, 0, 1)}), " has no NPT"},
      {"a block that cannot be parsed", corrupt, "Corrupt HVI2 file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir;
    TestSupport::LogCapture log;
    const std::string path = dir.write("a.ts.hvi2", c.bytes);
    for (int file = 1; file <= 2; ++file) {
      for (int reader = 0; reader < 3; ++reader) {
        Reader index(path);
        EXPECT_EQ(index.get_bitrate(), 0);
      }
      const std::vector<std::string> errors = log.texts(1);
      ASSERT_EQ(errors.size(), static_cast<std::size_t>(file));
      EXPECT_NE(errors.back().find(path), std::string::npos) << errors.back();
      EXPECT_NE(errors.back().find(c.said), std::string::npos) << errors.back();
      // As tsindexer writes an index again.
      ASSERT_EQ(::rename(dir.write("new.hvi2", c.bytes).c_str(), path.c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace Halvern::Index2

namespace Halvern::Index2 {
namespace {

// A 120 s stream whose clock points come unevenly: stretches of a timing
// point every 10 ms between stretches of one every 200 ms (a stream muxed
// with PCRs by bytes, whose rate swings), so that the index's blocks lie
// unevenly in time even at the default size. A probe in a sparse stretch
// scales its step by that stretch and moves a tenth of the way to a target
// in a dense one.
std::vector<Block> uneven_clock(std::vector<double>& times) {
  std::vector<Block> blocks;
  std::uint64_t offset = 0;
  int stretch = 0;
  for (double t = 0; t < 120.0; ++stretch) {
    const double tick = stretch % 2 ? 0.2 : 0.01;
    const double until = std::min(120.0, t + 3.0 + (stretch * 7) % 11);
    for (; t < until - 1e-9; t += tick) {
      const double npt = std::round(t * 1000) / 1000;
      times.push_back(npt);
      blocks.push_back(make_block(0, offset, npt, Block::FLAG_NEW_NPT));
      offset += static_cast<std::uint64_t>(tick * 1000000 / 8) / 188 * 188;
    }
  }
  times.push_back(120.0);
  blocks.push_back(make_block(0, offset, 120.0, Block::FLAG_NEW_NPT));
  return blocks;
}

TEST(Index2Reader, SeeksOverAnUnevenClockLandOnTheTimingPointBefore) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  std::vector<double> times;
  const std::vector<Block> blocks = uneven_clock(times);
  Reader reader(dir.write("uneven.hvi2", build_index(Header::DEFAULT_BLOCK_SIZE, blocks)));
  int right = 0, lookups = 0;
  for (int k = 1; k < 1200; ++k, ++lookups) {
    const double wanted = k * 0.1 + 0.003;
    double npt = wanted;
    std::uint64_t offset = 0, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, false, offset, position));
    const auto at = std::upper_bound(times.begin(), times.end(), wanted) - times.begin() - 1;
    if (offset == blocks[static_cast<std::size_t>(at)].offset) ++right;
  }
  EXPECT_EQ(right, lookups);
}

}  // namespace
}  // namespace Halvern::Index2

namespace Halvern::Index2 {
namespace {

// Where an aligned lookup lands.
struct Landing {
  bool found = false;
  double npt = 0;
  std::uint64_t offset = 0;
  bool access_point = false;  // on an INTRA block
};

Landing land(Reader& reader, double wanted) {
  Landing landing;
  std::uint64_t position = 0;
  landing.npt = wanted;
  landing.found = reader.find_npt(landing.npt, true, landing.offset, position);
  Block at(reader.get_block_size());
  landing.access_point = landing.found && reader.read_block(position, at) && (at.flags & Block::FLAG_INTRA);
  return landing;
}

// Seeks at every 0.05 s of clips that tsindexer indexed at each block size
// (an access point takes hundreds of the smallest blocks): wherever the
// default index lands on an access point, every block size lands on the
// same one; elsewhere none lands past the time asked; no lookup fails.
TEST(Index2Reader, EverySeekLandsOnTheAccessPointOfTheDefaultIndexAtEveryBlockSize) {
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
  for (const TestSupport::SeekClip& clip : TestSupport::seek_clips()) {
    ASSERT_FALSE(clip.path.empty());
    std::map<int, std::string> indexes;
    for (const int bs : TestSupport::seek_block_sizes) {
      const std::string path = TestSupport::indexed_copy(dir, clip, clip.name + "-" + std::to_string(bs) + ".ts", bs);
      ASSERT_FALSE(path.empty());
      indexes[bs] = path + ".hvi2";
    }
    int aligned = 0, seeks = 0;
    std::map<int, std::vector<std::string>> missed;  // by block size
    for (int k = 1; k * 0.05 < clip.seconds; ++k, ++seeks) {
      const double wanted = k * 0.05;
      Reader by_default(indexes[Header::DEFAULT_BLOCK_SIZE]);
      const Landing expected = land(by_default, wanted);
      ASSERT_TRUE(expected.found) << clip.name << " at " << wanted;
      if (expected.access_point) ++aligned;
      for (const int bs : TestSupport::seek_block_sizes) {
        Reader reader(indexes[bs]);
        const Landing got = land(reader, wanted);
        // Past the last access point, a seek starts before the time asked,
        // never after it without a picture to start from.
        if (expected.access_point
                ? got.found && got.access_point && got.npt == expected.npt && got.offset == expected.offset
                : got.found && (got.access_point || got.npt <= wanted))
          continue;
        std::ostringstream seek;
        seek << wanted << ": " << (got.found ? "" : "no offset, ") << got.npt << " at " << got.offset
             << (got.access_point ? "" : " (no access point)") << " for " << expected.npt << " at " << expected.offset;
        missed[bs].push_back(seek.str());
      }
    }
    std::cout << clip.name << ": " << aligned << " of " << seeks << " seeks on an access point" << std::endl;
    // All but those past the last access point.
    EXPECT_GT(aligned, seeks / 2) << clip.name;
    for (const auto& [bs, seeks_missed] : missed)
      ADD_FAILURE() << clip.name << " over " << bs << "-byte blocks: " << seeks_missed.size() << " of " << seeks
                    << " seeks elsewhere, first " << seeks_missed.front();
  }
  EXPECT_TRUE(log.texts(1).empty()) << log.texts(1).front();
}

}  // namespace
}  // namespace Halvern::Index2
