#include "foundation/channel/stream_reader.h"
#include "foundation/channel/stream_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/thrown_error.h"

namespace Torvex::Channel {
namespace {
using TestSupport::thrown_error;

TEST(StreamReader, ShortReadAtTheEndThenStreamFailed) {
  std::istringstream in("abcd");
  StreamReader r(in);
  char buf[10];
  EXPECT_EQ(r.basic_read(buf, 10), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(r.offset, 4u);
  const Error e = thrown_error([&] { r.basic_read(buf, 1); });
  EXPECT_EQ(e.error, Error::Code::STREAM_FAILED);
  EXPECT_EQ(e.text, "Stream failed");
  EXPECT_EQ(r.offset, 4u);
}

// Unlike the block channels, running into the end of a stream is a failed
// stream, not the end of the data.
TEST(StreamReader, ReadAcrossTheEndFailsWithStreamFailed) {
  std::istringstream in("abc");
  StreamReader r(in);
  EXPECT_EQ(thrown_error([&] { r.read_nbo_32(); }).error, Error::Code::STREAM_FAILED);
}

TEST(StreamReader, NullBufferSkipsAndCounts) {
  std::istringstream in("0123456789");
  StreamReader r(in);
  EXPECT_EQ(r.basic_read(nullptr, 3), 3u);
  r.skip(2);
  EXPECT_EQ(r.offset, 5u);
  EXPECT_EQ(r.read_byte(), '5');
}

TEST(StreamReader, Rewind) {
  std::istringstream in("0123456789");
  StreamReader r(in);
  EXPECT_TRUE(r.rewindable());
  r.rewind(0);
  const Error e = thrown_error([&] { r.rewind(1); });
  EXPECT_EQ(e.error, Error::Code::STREAM_FAILED);
  EXPECT_EQ(e.text, "Rewound too far");
  EXPECT_EQ(in.tellg(), 0);
  r.skip(6);
  r.rewind(2);
  EXPECT_EQ(r.offset, 4u);
  EXPECT_EQ(r.read_byte(), '4');
}

TEST(StreamWriter, OverwritesAfterRewind) {
  std::ostringstream out;
  StreamWriter w(out);
  w.write("01234567");
  w.rewind(4);
  w.write("abcd");
  EXPECT_EQ(out.str(), "0123abcd");
  EXPECT_EQ(w.offset, 8u);
  EXPECT_EQ(thrown_error([&] { w.rewind(9); }).text, "Rewound too far");
}

// A buffer that cannot seek, as a pipe's would be.
class NoSeekBuf : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return c; }
};

TEST(StreamWriter, RewindOnAStreamThatCannotSeek) {
  NoSeekBuf buffer;
  std::ostream out(&buffer);
  StreamWriter w(out);
  w.write("0123");
  const Error e = thrown_error([&] { w.rewind(2); });
  EXPECT_EQ(e.error, Error::Code::FAILED);
  EXPECT_EQ(e.text, "Can't rewind");
  EXPECT_EQ(w.offset, 2u);
}

TEST(StreamWriter, StreamThatFailedToOpen) {
  std::ofstream out("/nonexistent-dir/file");
  StreamWriter w(out);
  const Error e = thrown_error([&] { w.write_byte(1); });
  EXPECT_EQ(e.error, Error::Code::STREAM_FAILED);
  EXPECT_EQ(e.text, "Stream failed");
}

// A full disk is reported by the write that meets it, not only by a next
// write that may never come.
TEST(StreamWriter, FullDiskFailsTheWriteThatMeetsIt) {
  std::ofstream out("/dev/full", std::ios::binary);
  ASSERT_TRUE(out.is_open());
  StreamWriter w(out);
  const std::string block(1 << 20, 'x');
  EXPECT_EQ(thrown_error([&] { w.write(block); }).text, "Stream failed");
}

}  // namespace
}  // namespace Torvex::Channel
