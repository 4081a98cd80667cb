#pragma once

#include <cstdint>
#include <iosfwd>

namespace Torvex::Channel {
class Reader;
class Writer;
}  // namespace Torvex::Channel

namespace Halvern::Index2 {

// The first block of an index file. Integers are big-endian; the header is
// padded with zeros to one block. Errors are thrown as Torvex::Channel::Error.
struct Header {
  static constexpr std::uint32_t MAGIC = 0x48564932;  // "HVI2"
  static constexpr std::uint32_t FIXED_SIZE = 16;
  static constexpr std::uint32_t FLAG_FRAME_FILE = 1;  // referenced data is in the frame file
  static constexpr std::uint32_t DEFAULT_BLOCK_SIZE = 256;

  std::uint32_t flags = 0;
  std::uint32_t block_size = DEFAULT_BLOCK_SIZE;

  void write(Torvex::Channel::Writer& out) const;
  // Also refuses block sizes that cannot hold a block header, since every
  // reader divides by the block size and pads blocks out to it.
  void read(Torvex::Channel::Reader& in);
  void dump(std::ostream& os) const;
};

}  // namespace Halvern::Index2
