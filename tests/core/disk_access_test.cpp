/*
 * Runs DiskAccess against real files in a temporary directory: open yields a handle or null, seek
 * sets the position, and read returns the number of bytes it got. Failures show in the captured
 * log, so a test can tell an error from an ordinary end of file.
 */
#include "core/disk_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace Halvern::Streamer {
namespace {

class DiskAccessTest : public ::testing::Test {
protected:
  DiskAccess disk;
  TestSupport::TempDir dir;
  TestSupport::LogCapture log;
};

TEST_F(DiskAccessTest, MissingFile) {
  std::string path = (dir / "none.ts");
  EXPECT_EQ(disk.open(path, false), nullptr);
  EXPECT_EQ(log.count("Can't open " + path + ": No such file or directory", 1), 1);
}

TEST_F(DiskAccessTest, BufferedReadsAndSeeks) {
  std::string bytes(5000, '\0');
  // The pattern repeats only every 256 bytes, so a read from offset 0 instead of 4000 would give
  // different bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto file = disk.open(dir.write("a.ts", bytes), false);
  ASSERT_NE(file, nullptr);
  char got[100];
  ASSERT_TRUE(disk.seek(file.get(), 4000));
  EXPECT_EQ(disk.read(file.get(), got, sizeof got), 100u);
  EXPECT_EQ(std::string(got, 100), bytes.substr(4000, 100));
  EXPECT_EQ(disk.read(file.get(), got, 0), 0u);

  // Past the end is a position like any other; reading there finds nothing.
  EXPECT_TRUE(disk.seek(file.get(), 1u << 20));
  EXPECT_EQ(disk.read(file.get(), got, sizeof got), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DiskAccessTest, DirectReads) {
  auto file = disk.open(dir.write("a.ts", std::string(8192, 'x')), true);
  ASSERT_NE(file, nullptr);
  void* aligned = nullptr;
  // Direct reads bypass the page cache and need an aligned buffer, offset and length, hence the
  // 512-byte alignment and the multiples of 4096.
  ASSERT_EQ(posix_memalign(&aligned, 512, 4096), 0);
  ASSERT_TRUE(disk.seek(file.get(), 4096));
  EXPECT_EQ(disk.read(file.get(), aligned, 4096), 4096u);
  EXPECT_EQ(static_cast<char*>(aligned)[4095], 'x');
  std::free(aligned);
}

TEST_F(DiskAccessTest, ReadErrorLooksLikeTheEnd) {
  auto file = disk.open(dir.path(), false);  // a directory opens but cannot be read
  ASSERT_NE(file, nullptr);
  char got[16];
  EXPECT_EQ(disk.read(file.get(), got, sizeof got), 0u);
  EXPECT_EQ(log.count("File read error: Is a directory", 1), 1);
}

TEST_F(DiskAccessTest, HandleClosesItsDescriptor) {
  auto file = disk.open(dir.write("a.ts", "abc"), false);
  ASSERT_NE(file, nullptr);
  // Copied first, since the handle is gone after the reset; fcntl then fails on the closed number.
  int fd = file->get_fd();
  file.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace Halvern::Streamer
