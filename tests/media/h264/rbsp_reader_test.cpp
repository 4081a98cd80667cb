/*
 * Runs short NAL byte strings through RBSPReader and checks which bytes come out, where reading
 * ends and what its offset counts. One test reads a byte at a time over a table of inputs, the
 * other mixes skip, read_byte and a read that runs out.
 */
#include "media/h264/rbsp_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"
#include "support/thrown_error.h"

namespace Torvex::H264 {
namespace {

// Everything the reader gives, a byte at a time.
std::string payload_of(const std::string& nal) {
  RBSPReader in(nal.data(), nal.size());
  std::string out;
  std::uint8_t b = 0;
  while (in.try_read(&b, 1)) out += static_cast<char>(b);
  // The offset counts payload bytes, not input bytes: AA 00 00 03 01 BB is six bytes in, five out,
  // and leaves the offset at 5.
  EXPECT_EQ(in.offset, out.size());
  return out;
}

TEST(RBSPReader, TakesOutEmulationPreventionAndEndsAtTheNextUnit) {
  struct Case {
    const char* what;
    const char* nal;
    const char* payload;
  } cases[] = {
      {"nothing to take out", "64 00 1F AC", "64 00 1F AC"},
      {"one emulation prevention byte", "AA 00 00 03 01 BB", "AA 00 00 01 BB"},
      {"its byte after it is kept", "00 00 03 03 00 00 03 00", "00 00 03 00 00 00"},
      {"zeros counted again after it", "00 00 03 00 03 00 00 03 02", "00 00 00 03 00 00 02"},
      {"one at the very end", "80 00 00 03", "80 00 00"},
      {"ends at a start code", "AB 00 00 01 67 CD", "AB"},
      {"ends at trailing zeros", "AB 80 00 00 00 01", "AB 80"},
      {"zeros at the end of the data", "AB 00 00", "AB 00 00"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TestSupport::to_hex(payload_of(TestSupport::from_hex(c.nal))),
              TestSupport::to_hex(TestSupport::from_hex(c.payload)));
  }
}

// Skips count the payload's bytes, as an SEI's sizes do, and an end inside
// a read is the channel's END_OF_DATA.
TEST(RBSPReader, SkipsPayloadBytesAndEndsAsAChannel) {
  const std::string nal = TestSupport::from_hex("11 00 00 03 22 33 00 00 01 44");
  RBSPReader in(nal.data(), nal.size());
  // This passes 11 00 00, so the next read must step over the 03 to reach 22.
  in.skip(3);
  EXPECT_EQ(in.read_byte(), 0x22);
  std::uint8_t two[2];
  // 33 is the last byte before the start code 00 00 01, so a read of two ends halfway, yet that
  // one byte still counts in the offset.
  EXPECT_EQ(TestSupport::thrown_error([&] { in.read(two, 2); }).error, Torvex::Channel::Error::Code::END_OF_DATA);
  EXPECT_EQ(in.offset, 5u);
}

}  // namespace
}  // namespace Torvex::H264
