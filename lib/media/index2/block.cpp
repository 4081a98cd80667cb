/*
 * Converts index blocks to and from their fixed-size stored form: 36 bytes of header, the inline
 * bytes, then padding up to block_size. write and read handle one block, while write_multi and
 * read_multi spread one record's inline data over a numbered run and join it again. block_size
 * itself is not stored, so a reader must have it set to the writer's value beforehand.
 */
#include "media/index2/block.h"

#include <algorithm>
#include <ostream>

#include "foundation/channel/error.h"
#include "foundation/channel/reader.h"
#include "foundation/channel/writer.h"
#include "foundation/misc/dumper.h"

namespace Halvern::Index2 {

using Torvex::Channel::Error;

namespace {

// Cuts rather than rounds: 1.2345 s becomes 1234. The NPT must not be negative, and its
// milliseconds must fit 32 bits, since converting a double outside that range is undefined.
std::uint32_t npt_to_ms(double npt) { return static_cast<std::uint32_t>(npt * 1000); }

// Inline bytes that do not fit beside the block header would run past the
// block, so they are refused on both sides.
void check_inline(std::uint32_t length, std::uint32_t block_size) {
  // Added in 64 bits because a 32-bit sum could wrap: length 4294967295 plus 36 would come out as
  // 35 and pass.
  if (static_cast<std::uint64_t>(length) + Block::HEADER_SIZE > block_size)
    throw Error(Error::Code::OUT_OF_BOUNDS, "Block data too long");
}

// Reads one block's inline bytes, appending them, then skips its padding.
void read_inline(Torvex::Channel::Reader& in, std::string& data, std::uint32_t block_size) {
  std::uint32_t length = in.read_nbo_32();
  check_inline(length, block_size);
  in.read(data, length);
  in.skip(block_size - Block::HEADER_SIZE - length);
}

void write_inline(Torvex::Channel::Writer& out, const char* bytes, std::uint32_t length, std::uint32_t block_size) {
  check_inline(length, block_size);
  out.write_nbo_32(length);
  out.write(std::string(bytes, length));
  out.skip(block_size - Block::HEADER_SIZE - length);
}

}  // namespace

void Block::write(Torvex::Channel::Writer& out) const {
  out.write_nbo_64(offset);
  out.write_nbo_32(npt_to_ms(npt));
  out.write_nbo_32(flags);
  out.write_nbo_16(count);
  out.write_nbo_16(index);
  out.write_nbo_32(ref_length);
  out.write_nbo_64(ref_offset);
  // The cap stops the narrowing from wrapping to a small length; check_inline then refuses the
  // capped value whatever the block_size.
  write_inline(out, data.data(), static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX)),
               block_size);
}

void Block::read(Torvex::Channel::Reader& in) {
  offset = in.read_nbo_64();
  npt = in.read_nbo_32() / 1000.0;
  flags = in.read_nbo_32();
  count = static_cast<std::uint16_t>(in.read_nbo_16());
  index = static_cast<std::uint16_t>(in.read_nbo_16());
  ref_length = in.read_nbo_32();
  ref_offset = in.read_nbo_64();
  data.clear();
  read_inline(in, data, block_size);
}

void Block::write_multi(Torvex::Channel::Writer& out) const {
  if (block_size <= HEADER_SIZE) throw Error(Error::Code::OUT_OF_BOUNDS, "Block size too small");
  const std::size_t piece = block_size - HEADER_SIZE;
  // Rounds up, and gives empty data one block so that its header is still stored. With block_size
  // 100, piece is 64, and 150 bytes take (150 + 63) / 64 = 3 blocks of 64, 64 and 22 bytes.
  std::size_t n = data.empty() ? 1 : (data.size() + piece - 1) / piece;
  if (n > UINT16_MAX) throw Error(Error::Code::OUT_OF_BOUNDS, "Block data too long");
  std::size_t done = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    out.write_nbo_64(offset);
    out.write_nbo_32(npt_to_ms(npt));
    // The flags go into the first block only and the reference into the last; read_multi takes
    // them from the same places.
    out.write_nbo_32(i == 0 ? flags : 0);
    out.write_nbo_16(static_cast<std::uint16_t>(n));
    out.write_nbo_16(static_cast<std::uint16_t>(i));
    out.write_nbo_32(last ? ref_length : 0);
    out.write_nbo_64(last ? ref_offset : 0);
    std::size_t length = std::min(piece, data.size() - done);
    write_inline(out, data.data() + done, static_cast<std::uint32_t>(length), block_size);
    done += length;
  }
}

void Block::read_multi(Torvex::Channel::Reader& in) {
  data.clear();
  for (std::uint32_t i = 0;; ++i) {
    if (i == 0) {
      offset = in.read_nbo_64();
      npt = in.read_nbo_32() / 1000.0;
      flags = in.read_nbo_32();
      count = static_cast<std::uint16_t>(in.read_nbo_16());
    } else {
      // Passes over offset, NPT, flags and count, 8 + 4 + 4 + 2 bytes, which are kept from the
      // first block.
      in.skip(18);
    }
    index = static_cast<std::uint16_t>(in.read_nbo_16());
    if (index != i) throw Error(Error::Code::FAILED, "Multiple block index out of sync");
    // A count of 0 means a block outside any run, which is its own last block and so carries the
    // reference.
    if (count == 0 || index + 1u == count) {
      ref_length = in.read_nbo_32();
      ref_offset = in.read_nbo_64();
    } else {
      in.skip(12);
    }
    read_inline(in, data, block_size);
    if (count == 0 || index + 1u >= count) break;
  }
}

void Block::dump(std::ostream& os, bool with_data) const {
  os << "Index2 block[" << block_size << "]: NPT " << npt << "@" << offset;
  if (flags & FLAG_NEW_NPT) os << " NEW-NPT";
  if (flags & FLAG_INTRA) os << " INTRA";
  if (count) os << " (" << index << "/" << count << ")";
  os << '\n';
  if (ref_length) os << "  Ref data: " << ref_length << "@" << ref_offset << '\n';
  if (with_data && !data.empty()) {
    os << "  Inline data (" << data.size() << "):" << '\n';
    Torvex::Misc::Dumper dumper(os, 16, 4, true);
    dumper.dump(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }
}

}  // namespace Halvern::Index2
