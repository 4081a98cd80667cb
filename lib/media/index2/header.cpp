/*
 * Writes, parses and prints an index's opening block: magic, header size, flags and block size,
 * then padding.
 */
#include "media/index2/header.h"

#include <ostream>

#include "foundation/channel/error.h"
#include "foundation/channel/reader.h"
#include "foundation/channel/writer.h"
#include "media/index2/block.h"

namespace Halvern::Index2 {

using Torvex::Channel::Error;

void Header::write(Torvex::Channel::Writer& out) const {
  if (block_size < FIXED_SIZE) throw Error(Error::Code::OUT_OF_BOUNDS, "Block size too small");
  out.write_nbo_32(MAGIC);
  out.write_nbo_32(block_size);
  out.write_nbo_32(flags);
  // The block size goes out twice: the second word is the header's own length, which read() skips
  // by, this one the size of the blocks that follow.
  out.write_nbo_32(block_size);
  // The check above keeps this from wrapping; 256 leaves 240 bytes.
  out.skip(block_size - FIXED_SIZE);
}

void Header::read(Torvex::Channel::Reader& in) {
  if (in.read_nbo_32() != MAGIC) throw Error(Error::Code::FAILED, "Not a HVI2 file");
  std::uint32_t header_size = in.read_nbo_32();
  // Assigned before the sizes are checked, so a later throw leaves the fields changed.
  flags = in.read_nbo_32();
  block_size = in.read_nbo_32();
  if (header_size < FIXED_SIZE) throw Error(Error::Code::OUT_OF_BOUNDS, "Header size too small");
  if (block_size < Block::HEADER_SIZE) throw Error(Error::Code::OUT_OF_BOUNDS, "Block size too small");
  in.skip(header_size - FIXED_SIZE);
}

void Header::dump(std::ostream& os) const {
  // std::hex sticks to the stream: without std::dec a block size of 256 would print as 100.
  os << "HVI2 file, flags " << std::hex << flags << std::dec << ", block size " << block_size << '\n';
}

}  // namespace Halvern::Index2
