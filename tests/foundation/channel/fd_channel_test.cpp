/*
 * Runs the descriptor-based reader and writer against a real pipe, with a fresh pair of ends for
 * each test. Data is written first and read afterwards in the same thread, so it must fit into the
 * pipe's buffer or the test would hang. The failure tests use an invalid descriptor and a pipe too
 * small for the data.
 */
#include "foundation/channel/fd_reader.h"
#include "foundation/channel/fd_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace Torvex::Channel {
namespace {

class FDChannel : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void close_end(int i) {
    close(fds[i]);
    // Marks the end as closed, so `TearDown` does not close the number again.
    fds[i] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST_F(FDChannel, WritesAndReadsThroughPipe) {
  FDWriter w(fds[1]);
  w.write_nbo_32(0x01020304);
  w.write_le_16(0x0605);
  w.skip(10);
  w.write("end");
  // 4 + 2 + 10 + 3 bytes; the skipped zeros count as well.
  EXPECT_EQ(w.offset, 19u);
  // The reader sees the end of data only after the write end is closed; otherwise the last
  // `try_read` would block.
  close_end(1);

  FDReader r(fds[0]);
  EXPECT_EQ(r.read_nbo_32(), 0x01020304u);
  // Little-endian 0x0605 is sent as 05 06, which reads as 0x0506 in network order.
  EXPECT_EQ(r.read_nbo_16(), 0x0506);
  r.skip(10);
  std::string s;
  r.read(s, 3);
  EXPECT_EQ(s, "end");
  uint8_t b;
  EXPECT_FALSE(r.try_read(&b, 1));
  EXPECT_EQ(r.offset, 19u);
}

TEST_F(FDChannel, DiscardingBeyondScratchBufferSize) {
  std::vector<uint8_t> data(10000, 7);
  FDWriter w(fds[1]);
  // A pipe holds 64 KiB, so this write does not block.
  w.basic_write(data.data(), data.size());
  w.write_byte(42);
  close_end(1);
  FDReader r(fds[0]);
  r.skip(10000);
  // Getting 42 and not 7 proves that exactly 10000 bytes were dropped.
  EXPECT_EQ(r.read_byte(), 42);
}

TEST_F(FDChannel, FailuresCarrySystemText) {
  FDReader bad_reader(-1);
  uint8_t b;
  try {
    bad_reader.read(&b, 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.error, Error::Code::FAILED);
    EXPECT_EQ(e.text, "Bad file descriptor");
  }
  EXPECT_FALSE(bad_reader.rewindable());
  try {
    bad_reader.rewind(1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text, "Can't rewind");
  }
  FDWriter bad_writer(-1);
  EXPECT_THROW(bad_writer.write_byte(1), Error);
}

TEST_F(FDChannel, ShortWriteThrowsFixedText) {
  // Fill the pipe so that a large write can only be partly taken.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  int size = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  // 4096 bytes more than the pipe can hold, so the non-blocking write takes only a part.
  std::vector<uint8_t> data(size + 4096, 1);
  errno = EACCES;  // a stale errno must not become the message
  FDWriter w(fds[1]);
  try {
    w.basic_write(data.data(), data.size());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.error, Error::Code::FAILED);
    EXPECT_EQ(e.text, "Short write");
  }
  // `offset` stays at 0 after the failure, although part of the data has entered the pipe.
  EXPECT_EQ(w.offset, 0u);
}

}  // namespace
}  // namespace Torvex::Channel
