#include "media/mpeg/section.h"

#include "foundation/misc/crc.h"

namespace Torvex::MPEG {

std::uint32_t Section::crc(const std::uint8_t* data, size_t length) {
  // Built once; calculate may run on any number of threads.
  static const Torvex::Misc::CRC mpeg2_crc(Torvex::Misc::CRC::CRC32, false, false);
  return mpeg2_crc.calculate(data, length);
}

}  // namespace Torvex::MPEG
