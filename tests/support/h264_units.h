#pragma once

// H.264 NAL units for the tests of the readers of their headers: written
// bit by bit, and read by ffmpeg's header tracer as the reference.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/channel/bit_writer.h"
#include "support/index2_builder.h"

namespace TestSupport {

// A NAL unit from its start code on, its fields written as coded. The
// bytes are not escaped: escape_nal inserts emulation prevention.
class H264Nal {
public:
  // A start code of `zeros` zero bytes and a one, then the header byte.
  explicit H264Nal(std::uint8_t header, int zeros = 3);
  H264Nal(const H264Nal&) = delete;  // the bit writer writes to this one's bytes
  H264Nal& operator=(const H264Nal&) = delete;
  H264Nal& u(int n, std::uint32_t value);
  // Up to 2^32 - 2, the longest code a reader takes (31 zero bits).
  H264Nal& ue(std::uint32_t value);
  H264Nal& se(std::int32_t value);
  // The stop bit and alignment, then filler so that the unit is long
  // enough to sniff.
  std::string done(std::size_t filler = 0);

private:
  Halvern::Index2::Testing::StringWriter out;
  Torvex::Channel::BitWriter bits;
};

// Inserts emulation-prevention bytes as an encoder must, from byte `from` on.
std::string escape_nal(const std::string& raw, std::size_t from);

// The NAL units of `type` in an elementary stream, each from its start
// code up to the next.
std::vector<std::string> nal_units(const std::string& stream, std::uint8_t type);

// The fields of the first SPS of the raw H.264 file as ffmpeg's header
// tracer reads them, by their names in the standard
// ("log2_max_frame_num_minus4"). Fails the running test when ffmpeg traces
// none.
std::map<std::string, std::uint64_t> traced_sps(const std::string& path);

}  // namespace TestSupport
