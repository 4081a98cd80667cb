#pragma once

// An HVI2 index taken apart: its blocks, and the access points they make
// up as the server would send them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "media/index2/block.h"
#include "media/index2/header.h"
#include "support/child_process.h"

namespace Halvern::IndexGen::Testing {

using Index2::Block;

struct AccessPoint {
  std::uint64_t offset = 0;
  double npt = 0;
  std::string bytes;  // the frame as the server would send it
};

inline std::vector<Block> read_index(const std::string& path, Index2::Header& header) {
  const std::string bytes = TestSupport::read_file(path);
  Torvex::Channel::BlockReader in(bytes.data(), bytes.size());
  header.read(in);
  std::vector<Block> blocks;
  while (in.remaining() >= header.block_size) {
    Block block(header.block_size);
    block.read(in);
    blocks.push_back(block);
  }
  EXPECT_EQ(in.remaining(), 0u);
  return blocks;
}

// The access points of an index: each run of blocks led by an INTRA block,
// its inline bytes and referenced bytes (in `referenced`) put together.
inline std::vector<AccessPoint> access_points(const std::vector<Block>& blocks, const std::string& referenced) {
  std::vector<AccessPoint> points;
  for (std::size_t k = 0; k < blocks.size();) {
    const Block& first = blocks[k];
    if (!(first.flags & Block::FLAG_INTRA)) {
      EXPECT_EQ(first.count, 0u) << "a run that is no access point at block " << k;
      ++k;
      continue;
    }
    AccessPoint point{first.offset, first.npt, ""};
    EXPECT_EQ(first.index, 0u);
    for (std::size_t i = 0; i < first.count; ++i) {
      const Block& b = blocks.at(k + i);
      EXPECT_EQ(b.count, first.count);
      EXPECT_EQ(b.index, i);
      point.bytes += b.data;
      if (b.flags & Block::FLAG_REF_DATA) point.bytes += referenced.substr(b.ref_offset, b.ref_length);
    }
    k += first.count;
    points.push_back(point);
  }
  return points;
}

}  // namespace Halvern::IndexGen::Testing
