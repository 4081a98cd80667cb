#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/channel/reader.h"

namespace Torvex::H264 {

// Reads the payload of one NAL unit of a byte stream as it was coded: the
// bytes from `data` on without their emulation prevention bytes (the 03 of
// each 00 00 03), up to the end of the block or the next 00 00 00 or
// 00 00 01, which no NAL unit holds and which ends it. A BitReader on it
// reads the unit's fields. Allocates nothing; its ends show as the
// channel's END_OF_DATA error, as a BlockReader's do.
// Thread contract: no lock; one thread at a time. The bytes stay the
// caller's and must outlive the reader.
class RBSPReader : public Torvex::Channel::Reader {
public:
  RBSPReader(const void* data, std::size_t length);

  // offset counts the bytes read, emulation prevention left out.
  std::size_t basic_read(void* buf, std::size_t count) override;

private:
  const std::uint8_t* at;
  const std::uint8_t* end;
  int zeros = 0;  // zero bytes just passed, up to 2
};

}  // namespace Torvex::H264
