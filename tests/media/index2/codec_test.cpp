/*
 * Checks how index headers and blocks are turned into bytes and back, and the exact error for each
 * kind of bad input. Records are written to a StringWriter, which collects the bytes in memory,
 * and read again through a BlockReader whose offset shows how much was consumed. Headers that
 * Header itself would not write are put together by raw_header. The block tests go from a single
 * block to runs that split longer data over several blocks.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/error.h"
#include "media/index2/block.h"
#include "media/index2/header.h"
#include "support/index2_builder.h"
#include "support/thrown_error.h"

namespace Halvern::Index2 {
namespace {

using Testing::StringWriter;
using TestSupport::thrown_error;
using Torvex::Channel::BlockReader;
using Torvex::Channel::Error;

// Header bytes written field by field, so invalid headers can be made.
std::string raw_header(std::uint32_t magic, std::uint32_t header_size, std::uint32_t flags, std::uint32_t block_size,
                       std::size_t padding) {
  // The four fields take 16 bytes, so a padding of 240 makes a full block of 256.
  StringWriter out;
  out.write_nbo_32(magic);
  out.write_nbo_32(header_size);
  out.write_nbo_32(flags);
  out.write_nbo_32(block_size);
  out.skip(padding);
  return out.bytes;
}

// Works for Header and Block alike, as both have a read that takes a reader. The record is passed
// in by the caller, so a Block can be given its size first.
template <typename Record>
Error read_error(Record& record, const std::string& bytes) {
  BlockReader in(bytes.data(), bytes.size());
  return thrown_error([&] { record.read(in); });
}

TEST(Index2Header, RoundTrip) {
  // 36 is the smallest size used because it is the length of a block's own header; a size of 35 is
  // refused in InvalidHeaders.
  for (std::uint32_t size : {36u, 256u, 512u}) {
    Header h;
    h.block_size = size;
    h.flags = 1;
    StringWriter out;
    h.write(out);
    // The header is padded to one whole block, and reading it leaves the reader at the byte where
    // the first block starts.
    ASSERT_EQ(out.bytes.size(), size);
    Header back;
    BlockReader in(out.bytes.data(), out.bytes.size());
    back.read(in);
    EXPECT_EQ(back.block_size, size);
    EXPECT_EQ(back.flags, 1u);
    EXPECT_EQ(in.offset, size);
  }
}

TEST(Index2Header, ShortHeaderSizeReadsOnlyWhatItNames) {
  // The header names 16 bytes as its size and nothing follows them. Skipping to the block size of
  // 256 instead would run off the end.
  std::string bytes = raw_header(Header::MAGIC, 16, 0, 256, 0);
  Header h;
  BlockReader in(bytes.data(), bytes.size());
  h.read(in);
  EXPECT_EQ(h.block_size, 256u);
  EXPECT_EQ(in.offset, 16u);
}

// Each input breaks one rule. The block size of 35 comes with a header of the same size, 16 bytes
// of fields and 19 of padding, so the header's length cannot be what fails. The truncated one
// stops after 10 bytes, two bytes into the third field.
TEST(Index2Header, InvalidHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    Error::Code code;
    const char* text;
  } cases[] = {
      {"magic", raw_header(0x48564931, 256, 0, 256, 240), Error::Code::FAILED, "Not a HVI2 file"},
      {"header size", raw_header(Header::MAGIC, 15, 0, 256, 240), Error::Code::OUT_OF_BOUNDS, "Header size too small"},
      {"block size 0", raw_header(Header::MAGIC, 256, 0, 0, 240), Error::Code::OUT_OF_BOUNDS, "Block size too small"},
      {"block size below a block header", raw_header(Header::MAGIC, 35, 0, 35, 19), Error::Code::OUT_OF_BOUNDS,
       "Block size too small"},
      {"truncated", raw_header(Header::MAGIC, 256, 0, 256, 0).substr(0, 10), Error::Code::END_OF_DATA, "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Header h;
    Error e = read_error(h, c.bytes);
    EXPECT_EQ(e.error, c.code);
    EXPECT_EQ(e.text, c.text);
  }
}

TEST(Index2Header, WriteRefusesTinyBlocks) {
  Header h;
  h.block_size = 15;
  StringWriter out;
  Error e = thrown_error([&] { h.write(out); });
  EXPECT_EQ(e.error, Error::Code::OUT_OF_BOUNDS);
  EXPECT_EQ(e.text, "Block size too small");
}

TEST(Index2Header, Dump) {
  Header h;
  h.flags = 10;
  std::ostringstream os;
  h.dump(os);
  // The flags are printed in hexadecimal, 10 as "a". Printing 10 afterwards shows that the stream
  // is back to decimal.
  os << 10;
  EXPECT_EQ(os.str(), "HVI2 file, flags a, block size 256\n10");
}

TEST(Index2Block, RoundTrip) {
  Block b(256);
  b.offset = 0x123456789aULL;
  // The fraction below a millisecond is lost: 1.0004 s is stored as 1000 ms and reads back as 1.0.
  b.npt = 1.0004;
  b.flags = Block::FLAG_INTRA | Block::FLAG_REF_DATA;
  b.count = 3;
  b.index = 2;
  b.ref_length = 188 * 4;
  b.ref_offset = 99;
  b.data = std::string(256 - 36, 'x');  // fills the block exactly
  StringWriter out;
  b.write(out);
  ASSERT_EQ(out.bytes.size(), 256u);

  Block back(256);
  // Reading into a block that has been used before must replace its data, not add to it.
  back.data = "stale";
  BlockReader in(out.bytes.data(), out.bytes.size());
  back.read(in);
  EXPECT_EQ(in.offset, 256u);
  EXPECT_EQ(back.offset, b.offset);
  EXPECT_DOUBLE_EQ(back.npt, 1.0);  // whole milliseconds
  EXPECT_EQ(back.flags, b.flags);
  EXPECT_EQ(back.count, 3);
  EXPECT_EQ(back.index, 2);
  EXPECT_EQ(back.ref_length, b.ref_length);
  EXPECT_EQ(back.ref_offset, 99u);
  EXPECT_EQ(back.data, b.data);
}

TEST(Index2Block, TimingPointReadsBackEmpty) {
  Block b = Testing::make_block(256, 5000, 2.5, Block::FLAG_NEW_NPT);
  StringWriter out;
  b.write(out);
  Block back(256);
  BlockReader in(out.bytes.data(), out.bytes.size());
  back.read(in);
  EXPECT_EQ(back.count, 0);
  EXPECT_EQ(back.ref_length, 0u);
  EXPECT_TRUE(back.data.empty());
  EXPECT_DOUBLE_EQ(back.npt, 2.5);
}

TEST(Index2Block, InlineDataTooLong) {
  Block b(256);
  // 221 bytes, one more than the 220 left in a block of 256 after its 36 bytes of header.
  b.data = std::string(256 - 35, 'x');
  StringWriter out;
  Error written = thrown_error([&] { b.write(out); });
  EXPECT_EQ(written.error, Error::Code::OUT_OF_BOUNDS);
  EXPECT_EQ(written.text, "Block data too long");

  // The same length found in a file written with a larger block.
  Block big(512);
  // A block of 512 has room for 476 bytes, so the write succeeds, and the reader, set to 256, has
  // to notice the length by itself.
  big.data = b.data;
  StringWriter wide;
  big.write(wide);
  Block back(256);
  Error e = read_error(back, wide.bytes);
  EXPECT_EQ(e.error, Error::Code::OUT_OF_BOUNDS);
  EXPECT_EQ(e.text, "Block data too long");
}

// Each block holds 220 bytes of data: 220 fit in one, 221 need two, and 665 need four with 5 bytes
// in the last. No data still makes one block.
TEST(Index2Block, MultiBlockRuns) {
  struct Case {
    std::size_t bytes;
    int blocks;
  } cases[] = {{0, 1}, {256 - 36, 1}, {256 - 35, 2}, {3 * 220 + 5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Block b(256);
    b.offset = 777;
    b.npt = 3.5;
    b.flags = Block::FLAG_INTRA | Block::FLAG_PES_START;
    b.ref_length = 188;
    b.ref_offset = 1000;
    // The values repeat after 256 bytes and the pieces are 220 long, so pieces joined in the wrong
    // order would not compare equal.
    for (std::size_t i = 0; i < c.bytes; ++i) b.data += static_cast<char>(i);
    StringWriter out;
    b.write_multi(out);
    ASSERT_EQ(out.bytes.size(), 256u * c.blocks);

    // Each block of the run read on its own.
    BlockReader single(out.bytes.data(), out.bytes.size());
    // The flags are on the first block alone and the reference length on the last alone, while the
    // offset is repeated in each.
    for (int i = 0; i < c.blocks; ++i) {
      Block part(256);
      part.read(single);
      bool last = i + 1 == c.blocks;
      EXPECT_EQ(part.count, c.blocks);
      EXPECT_EQ(part.index, i);
      EXPECT_EQ(part.flags, i == 0 ? b.flags : 0u);
      EXPECT_EQ(part.ref_length, last ? 188u : 0u);
      EXPECT_EQ(part.offset, 777u);
    }

    Block back(256);
    BlockReader in(out.bytes.data(), out.bytes.size());
    // Joins the run into one block again, with the flags of its first block and the reference of
    // its last, and stops exactly at the end of the run.
    back.read_multi(in);
    EXPECT_EQ(in.offset, out.bytes.size());
    EXPECT_EQ(back.data, b.data);
    EXPECT_EQ(back.flags, b.flags);
    EXPECT_EQ(back.ref_length, 188u);
    EXPECT_EQ(back.ref_offset, 1000u);
  }
}

TEST(Index2Block, MultiBlockIndexOutOfSync) {
  StringWriter out;
  // Index 1 of the run of three is left out, so the second block read has index 2 where 1 is due.
  for (int index : {0, 2}) {
    Block b(256);
    b.count = 3;
    b.index = static_cast<std::uint16_t>(index);
    b.write(out);
  }
  Block back(256);
  BlockReader in(out.bytes.data(), out.bytes.size());
  Error e = thrown_error([&] { back.read_multi(in); });
  EXPECT_EQ(e.error, Error::Code::FAILED);
  EXPECT_EQ(e.text, "Multiple block index out of sync");
  EXPECT_EQ(in.offset, 256u + 20u);  // failed right after the second block's index
}

TEST(Index2Block, Dump) {
  Block b = Testing::make_block(256, 4096, 12.5, Block::FLAG_NEW_NPT | Block::FLAG_INTRA);
  b.count = 2;
  b.index = 1;
  b.ref_length = 376;
  b.ref_offset = 8192;
  std::ostringstream os;
  b.dump(os, false);
  // Time and place are shown as NPT@offset, the run as index/count and the reference as
  // length@offset.
  EXPECT_EQ(os.str(), "Index2 block[256]: NPT 12.5@4096 NEW-NPT INTRA (1/2)\n  Ref data: 376@8192\n");
}

}  // namespace
}  // namespace Halvern::Index2
