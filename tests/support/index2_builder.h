#pragma once

#include <string>
#include <vector>

#include "foundation/channel/writer.h"
#include "media/index2/block.h"
#include "media/index2/header.h"

namespace Halvern::Index2::Testing {

// Channel writer that appends to a string, so whole index files can be made
// in memory and written out in one go.
class StringWriter : public Torvex::Channel::Writer {
public:
  void basic_write(const void* buf, std::size_t count) override {
    bytes.append(static_cast<const char*>(buf), count);
    offset += count;
  }
  std::string bytes;
};

inline Block make_block(std::uint32_t block_size, std::uint64_t offset, double npt, std::uint32_t flags) {
  Block b(block_size);
  b.offset = offset;
  b.npt = npt;
  b.flags = flags;
  return b;
}

inline std::string build_index(std::uint32_t block_size, const std::vector<Block>& blocks, std::uint32_t flags = 0) {
  StringWriter out;
  Header header;
  header.block_size = block_size;
  header.flags = flags;
  header.write(out);
  for (auto block : blocks) {
    block.block_size = block_size;
    block.write(out);
  }
  return out.bytes;
}

}  // namespace Halvern::Index2::Testing
