/*
 * Reads a whole index file into memory and decodes it front to back, so tests can compare plain
 * fields with what the writer was given. The header and offset index come first, then blocks from
 * first_block until the bytes run out. A wrong magic is recorded as a test failure, but decoding
 * goes on.
 */
#pragma once

// An HVI index file taken apart, as a reader of the format sees it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "support/child_process.h"

namespace Halvern::Index::Testing {

// An HVI file taken apart: its header, offset index and blocks.
struct HviFile {
  struct Entry {
    std::uint32_t block = 0;  // block position / 4096
    std::uint32_t npt_ms = 0;
    std::uint64_t offset = 0;
  };
  struct Block {
    std::uint64_t position = 0;
    std::uint32_t npt_ms = 0;
    std::uint64_t offset = 0;
    // Frame lengths in bytes, nearest frame first.
    std::vector<std::uint32_t> following, preceding;
    std::string frame;
  };
  std::uint32_t first_block = 0, version = 0, block_count = 0, precision = 0;
  std::vector<Entry> entries;
  std::vector<Block> blocks;
  std::uint64_t size = 0;
};

inline HviFile read_hvi(const std::string& path) {
  const std::string bytes = TestSupport::read_file(path);
  HviFile hvi;
  hvi.size = bytes.size();
  Torvex::Channel::BlockReader in(bytes.data(), bytes.size());
  std::string magic;
  in.read(magic, 4);
  EXPECT_EQ(magic, "HVIF");
  hvi.first_block = in.read_nbo_32();
  hvi.version = in.read_nbo_32();
  hvi.block_count = in.read_nbo_32();
  hvi.precision = in.read_nbo_32();
  const std::uint32_t n = in.read_nbo_32();
  for (std::uint32_t i = 0; i < n; ++i) {
    HviFile::Entry e;
    e.block = in.read_nbo_32();
    e.npt_ms = in.read_nbo_32();
    e.offset = in.read_nbo_64();
    hvi.entries.push_back(e);
  }
  // Blocks are walked to the end of the file without using block_count, so tests can check the
  // stored count against the blocks found.
  std::uint64_t at = hvi.first_block;
  while (at < bytes.size()) {
    Torvex::Channel::BlockReader b(bytes.data() + at, bytes.size() - at);
    HviFile::Block block;
    block.position = at;
    magic.clear();
    b.read(magic, 4);
    EXPECT_EQ(magic, "MTSQ") << "at " << at;
    const std::uint32_t length = b.read_nbo_32();
    block.npt_ms = b.read_nbo_32();
    block.offset = b.read_nbo_64();
    const unsigned following = b.read_byte();
    const unsigned preceding = b.read_byte();
    for (unsigned f = 0; f < following; ++f) block.following.push_back(b.read_nbo_32());
    for (unsigned p = 0; p < preceding; ++p) block.preceding.push_back(b.read_nbo_32());
    // The reader starts at the block, so padding is counted from there: 16 links each way make 22
    // + 128 = 150 bytes, and the frame starts at 4096.
    b.align(4096);
    b.read(block.frame, length);
    b.align(4096);
    // A 188-byte frame ends at 4284 and is padded to 8192, the step to the next block.
    at += b.offset;
    hvi.blocks.push_back(block);
  }
  return hvi;
}

}  // namespace Halvern::Index::Testing
