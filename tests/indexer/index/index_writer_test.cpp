#include "indexer/index/index_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvi_file.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace Halvern::Index {
namespace {

using IndexGen::IndexPacket;
using IndexGen::MarkType;
using IndexGen::PacketState;
using Testing::HviFile;
using Testing::read_hvi;

class HviWriter : public ::testing::Test {
protected:
  // The frame of access point k: `packets` 188-byte packets whose bytes
  // tell which access point they belong to.
  static std::string frame_of(int k, int packets) {
    return std::string(static_cast<std::size_t>(188 * packets), static_cast<char>('A' + k % 26));
  }
  // An access point of frame data at that input offset and NPT, its end
  // marked unless `ended` is false.
  static void add_access_point(IndexWriter& writer, int k, std::uint64_t offset, double npt, int packets = 1,
                               bool ended = true) {
    IndexPacket p;
    p.packet.offset = offset;
    p.npt = npt;
    p.state = PacketState::FRAME;
    p.frame_start = true;
    p.ts_bytes = frame_of(k, packets);
    if (ended) p.marks.push_back({0, MarkType::END});
    writer.add_packet(p);
  }

  TestSupport::TempDir dir;
  const std::string path = dir / "video.ts.hvi";
};

TEST_F(HviWriter, HeaderAndOffsetIndexSize) {
  struct Case {
    std::uint64_t input_size;
    std::uint32_t precision;
    std::size_t entries;
    std::uint32_t first_block;
  } cases[] = {
      {1000000, 65536, 15, 4096},
      {0, 65536, 0, 4096},  // standard input: no offset index
      {254 * 65536, 65536, 254, 4096},
      {255 * 65536, 65536, 255, 8192},  // 20 + 16 x 255 is past 4096
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_size);
    {
      IndexWriter writer(16, c.precision, c.input_size);
      ASSERT_TRUE(writer.open(path));
      add_access_point(writer, 0, 0, 1.5);
      ASSERT_TRUE(writer.complete());
    }
    const HviFile hvi = read_hvi(path);
    EXPECT_EQ(hvi.first_block, c.first_block);
    EXPECT_EQ(hvi.version, 1u);
    EXPECT_EQ(hvi.block_count, 1u);
    EXPECT_EQ(hvi.precision, c.precision);
    EXPECT_EQ(hvi.entries.size(), c.entries);
    ASSERT_EQ(hvi.blocks.size(), 1u);
    EXPECT_EQ(hvi.blocks[0].position, c.first_block);
    EXPECT_EQ(hvi.blocks[0].npt_ms, 1500u);
    for (const HviFile::Entry& e : hvi.entries) EXPECT_EQ(e.block, c.first_block / 4096);
  }
}

// A block lists the lengths of the frames after and before it, nearest
// first; the last blocks, written at the end, list fewer after them.
TEST_F(HviWriter, LinksToTheFramesAroundEachBlock) {
  struct Case {
    int access_points;
    std::uint32_t links;
  } cases[] = {{5, 16}, {40, 16}, {7, 2}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access_points << " access points, links " << c.links);
    const auto packets = [](int k) { return k % 3 + 1; };
    {
      IndexWriter writer(c.links, 65536, 0);
      ASSERT_TRUE(writer.open(path));
      for (int k = 0; k < c.access_points; ++k)
        add_access_point(writer, k, 10000u * static_cast<unsigned>(k), k + 1.0, packets(k));
      ASSERT_TRUE(writer.complete());
    }
    const HviFile hvi = read_hvi(path);
    ASSERT_EQ(hvi.blocks.size(), static_cast<std::size_t>(c.access_points));
    EXPECT_EQ(hvi.block_count, static_cast<std::uint32_t>(c.access_points));
    const int links = static_cast<int>(c.links);
    for (int k = 0; k < c.access_points; ++k) {
      const HviFile::Block& block = hvi.blocks[static_cast<std::size_t>(k)];
      EXPECT_EQ(block.frame, frame_of(k, packets(k))) << k;
      EXPECT_EQ(block.offset, 10000u * static_cast<unsigned>(k));
      EXPECT_EQ(block.npt_ms, static_cast<std::uint32_t>((k + 1) * 1000));
      std::vector<std::uint32_t> following, preceding;
      for (int f = k + 1; f <= k + links && f < c.access_points; ++f)
        following.push_back(static_cast<std::uint32_t>(188 * packets(f)));
      for (int p = k - 1; p >= k - links && p >= 0; --p)
        preceding.push_back(static_cast<std::uint32_t>(188 * packets(p)));
      EXPECT_EQ(block.following, following) << k;
      EXPECT_EQ(block.preceding, preceding) << k;
      // 4096 for the block's header, the frame padded to 4096.
      if (k + 1 < c.access_points) {
        EXPECT_EQ(hvi.blocks[static_cast<std::size_t>(k) + 1].position, block.position + 8192) << k;
      }
    }
  }
}

// Each slice of `precision` input bytes maps to the last access point that
// starts at or before it, the slices before the first to the first; without
// blocks the field is the number of the chosen entry.
TEST_F(HviWriter, OffsetIndexMapsSlicesToAccessPoints) {
  {
    IndexWriter writer(16, 100000, 1000000);
    ASSERT_TRUE(writer.open(path));
    add_access_point(writer, 0, 150000, 2.0);
    add_access_point(writer, 1, 300000, 4.25);
    add_access_point(writer, 2, 700000, 9.0);
    ASSERT_TRUE(writer.complete());
  }
  HviFile hvi = read_hvi(path);
  ASSERT_EQ(hvi.entries.size(), 10u);
  ASSERT_EQ(hvi.blocks.size(), 3u);
  const int chosen[] = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2};
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const HviFile::Block& block = hvi.blocks[static_cast<std::size_t>(chosen[i])];
    EXPECT_EQ(hvi.entries[i].block, block.position / 4096);
    EXPECT_EQ(hvi.entries[i].npt_ms, block.npt_ms);
    EXPECT_EQ(hvi.entries[i].offset, block.offset);
  }

  // Timing points only (-S).
  {
    IndexWriter writer(16, 100000, 1000000);
    ASSERT_TRUE(writer.open(path));
    writer.add_timing_point(0, 0.5);
    writer.add_timing_point(450000, 3.0);
    ASSERT_TRUE(writer.complete());
  }
  hvi = read_hvi(path);
  EXPECT_TRUE(hvi.blocks.empty());
  EXPECT_EQ(hvi.block_count, 0u);
  ASSERT_EQ(hvi.entries.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const std::uint32_t j = i < 5 ? 0 : 1;
    EXPECT_EQ(hvi.entries[i].block, j) << i;
    EXPECT_EQ(hvi.entries[i].offset, j ? 450000u : 0u) << i;
    EXPECT_EQ(hvi.entries[i].npt_ms, j ? 3000u : 500u) << i;
  }

  // No video at all: only the closing entry, at the end of the input.
  {
    IndexWriter writer(16, 100000, 1000000);
    ASSERT_TRUE(writer.open(path));
    ASSERT_TRUE(writer.complete());
  }
  hvi = read_hvi(path);
  EXPECT_EQ(hvi.size, 4096u);
  ASSERT_EQ(hvi.entries.size(), 10u);
  for (const HviFile::Entry& e : hvi.entries) {
    EXPECT_EQ(e.block, 0u);
    EXPECT_EQ(e.offset, 1000000u);
  }
}

// The frame is the tables and stream headers, then the access point's
// re-encoded packets; packets outside access points only give their time.
TEST_F(HviWriter, FrameHoldsTablesHeadersAndPackets) {
  {
    IndexWriter writer(16, 65536, 0);
    ASSERT_TRUE(writer.open(path));
    writer.set_tables(std::string(188, 'T'));
    writer.set_stream_headers(std::string(376, 'H'));
    IndexPacket outside;
    outside.state = PacketState::OUTSIDE;
    outside.npt = 7.5;
    outside.ts_bytes = std::string(188, 'X');
    writer.add_packet(outside);
    IndexPacket first;
    first.packet.offset = 4000;
    first.state = PacketState::FRAME;
    first.frame_start = true;
    first.ts_bytes = std::string(188, '1');
    writer.add_packet(first);
    IndexPacket second = first;
    second.frame_start = false;
    second.ts_bytes = std::string(188, '2');
    second.marks.push_back({0, MarkType::END});
    writer.add_packet(second);
    ASSERT_TRUE(writer.complete());
  }
  const HviFile hvi = read_hvi(path);
  ASSERT_EQ(hvi.blocks.size(), 1u);
  EXPECT_EQ(hvi.blocks[0].frame,
            std::string(188, 'T') + std::string(376, 'H') + std::string(188, '1') + std::string(188, '2'));
  EXPECT_EQ(hvi.blocks[0].npt_ms, 7500u);  // the last time seen
  EXPECT_EQ(hvi.blocks[0].offset, 4000u);
}

// Every access point keeps its own block, with its own entry: one whose end
// mark never came ends where the next starts, and the last at the end.
TEST_F(HviWriter, AccessPointsWithoutEndAreKept) {
  {
    IndexWriter writer(1, 65536, 0);
    ASSERT_TRUE(writer.open(path));
    add_access_point(writer, 0, 0, 1.0, 1, false);
    add_access_point(writer, 1, 5000, 2.0, 2);
    add_access_point(writer, 2, 9000, 3.0, 3, false);
    ASSERT_TRUE(writer.complete());
  }
  const HviFile hvi = read_hvi(path);
  ASSERT_EQ(hvi.blocks.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(hvi.blocks[static_cast<std::size_t>(k)].frame, frame_of(k, k + 1));
    EXPECT_EQ(hvi.blocks[static_cast<std::size_t>(k)].npt_ms, static_cast<std::uint32_t>((k + 1) * 1000));
  }
}

// The encrypted copy's size is known only at the end: the offset index
// takes it, within the entries reserved.
TEST_F(HviWriter, InputSizeKnownAtTheEnd) {
  for (const std::uint64_t final_size : {std::uint64_t{250000}, std::uint64_t{900000}}) {
    {
      IndexWriter writer(16, 100000, 500000);
      ASSERT_TRUE(writer.open(path));
      add_access_point(writer, 0, 0, 1.0);
      writer.set_input_size(final_size);
      ASSERT_TRUE(writer.complete());
    }
    const HviFile hvi = read_hvi(path);
    EXPECT_EQ(hvi.entries.size(), final_size < 500000 ? 2u : 5u);
    EXPECT_EQ(hvi.blocks.size(), 1u);
  }
}

TEST_F(HviWriter, FailuresAreReported) {
  TestSupport::LogCapture log;
  {
    IndexWriter writer(16, 65536, 0);
    EXPECT_FALSE(writer.open(dir / "missing/video.ts.hvi"));
    EXPECT_TRUE(
        log.contains("Can't open output file: " + dir / "missing/video.ts.hvi" + ": No such file or directory", 1));
  }
  {
    // 2^40 bytes in 1-byte slices: an offset index beyond 32-bit positions.
    IndexWriter writer(16, 1, std::uint64_t{1} << 40);
    EXPECT_FALSE(writer.open(path));
    EXPECT_TRUE(log.contains("does not fit the format", 1));
  }
  {
    IndexWriter writer(16, 65536, 1000000);
    ASSERT_TRUE(writer.open("/dev/full"));
    add_access_point(writer, 0, 0, 1.0);
    EXPECT_FALSE(writer.complete());
    EXPECT_TRUE(log.contains("Can't write output file: /dev/full", 1));
  }
}

}  // namespace
}  // namespace Halvern::Index
