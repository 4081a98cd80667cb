#include "media/h264/rbsp_reader.h"

namespace Torvex::H264 {

RBSPReader::RBSPReader(const void* data, std::size_t length)
    : at(static_cast<const std::uint8_t*>(data)), end(at + length) {}

std::size_t RBSPReader::basic_read(void* buf, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t n = 0;
  while (n < count && at < end) {
    const std::uint8_t b = *at;
    if (zeros == 2 && b == 0x03) {
      zeros = 0;
      ++at;
      continue;
    }
    // The unit ends before the first zero of a start code or of the zeros
    // that may trail it.
    if (b == 0 && end - at >= 3 && at[1] == 0 && at[2] <= 0x01) {
      end = at;
      break;
    }
    zeros = b == 0 ? (zeros < 2 ? zeros + 1 : 2) : 0;
    if (out) out[n] = b;
    ++n;
    ++at;
  }
  offset += n;
  return n;
}

}  // namespace Torvex::H264
