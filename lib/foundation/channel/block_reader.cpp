#include "foundation/channel/block_reader.h"

#include <cstring>

namespace Torvex::Channel {

BlockReader::BlockReader(const void* data, uint64_t length_)
    : pointer(static_cast<const uint8_t*>(data)), length(length_) {}

// Bounds are tested as "n <= length - offset": offset never exceeds length,
// so this cannot wrap, whatever count a file claims.
size_t BlockReader::basic_read(void* buf, size_t count) {
  uint64_t left = length - offset;
  size_t n = count < left ? count : static_cast<size_t>(left);
  if (n) {
    if (buf) std::memcpy(buf, pointer, n);
    pointer += n;
    offset += n;
  }
  return n;
}

void BlockReader::skip(size_t n) {
  if (n > length - offset) throw Error(Error::Code::OUT_OF_BOUNDS, "Skip beyond end of block");
  pointer += n;
  offset += n;
}

void BlockReader::rewind(size_t n) {
  if (n > offset) throw Error(Error::Code::OUT_OF_BOUNDS, "Rewound too far");
  pointer -= n;
  offset -= n;
}

}  // namespace Torvex::Channel
