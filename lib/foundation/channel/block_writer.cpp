/*
 * Fills a fixed block, moving `pointer` and `offset` together so that length - offset is the room
 * left; a write or skip that does not fit throws before anything changes.
 */
#include "foundation/channel/block_writer.h"

#include <cstring>

namespace Torvex::Channel {

BlockWriter::BlockWriter(void* data, uint64_t length_) : pointer(static_cast<uint8_t*>(data)), length(length_) {}

// Bounds are tested as "n <= length - offset" so that a huge count cannot wrap.
void BlockWriter::basic_write(const void* buf, size_t count) {
  if (count > length - offset) throw Error(Error::Code::OUT_OF_BOUNDS, "Data block overflowed");
  // memcpy must not be given a null pointer, even for zero bytes.
  if (count) std::memcpy(pointer, buf, count);
  pointer += count;
  offset += count;
}

void BlockWriter::skip(size_t n) {
  if (n > length - offset) throw Error(Error::Code::OUT_OF_BOUNDS, "Data block overflowed in skip");
  if (n) std::memset(pointer, 0, n);
  pointer += n;
  offset += n;
}

// Bytes already written stay in the block until they are overwritten.
void BlockWriter::rewind(size_t n) {
  if (n > offset) throw Error(Error::Code::OUT_OF_BOUNDS, "Rewound too far");
  pointer -= n;
  offset -= n;
}

}  // namespace Torvex::Channel
