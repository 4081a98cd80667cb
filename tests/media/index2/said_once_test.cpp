#include "media/index2/said_once.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace Halvern::Index2 {
namespace {

const FileVersion SAID_OF{1, 100, 4096, 1000000000};

FileVersion version_with(FileVersion v, std::uint64_t FileVersion::*field, std::uint64_t value) {
  v.*field = value;
  return v;
}

FileVersion version_at(FileVersion v, std::int64_t FileVersion::*field, std::int64_t value) {
  v.*field = value;
  return v;
}

// A fault told of one version of a file, then of `later`: said again only
// for another version. The first version met again (an input that still
// holds bytes it read before the file was written again) is not said of
// again.
TEST(SaidOnce, AFaultIsSaidOnceForEachVersionOfTheFile) {
  const struct Case {
    const char* name;
    FileVersion later;
    bool said_again;
  } cases[] = {
      {"the same file", SAID_OF, false},
      {"the same file grown", version_with(SAID_OF, &FileVersion::size, 8192), true},
      {"the same file cut", version_with(SAID_OF, &FileVersion::size, 256), true},
      {"written again at the same size", version_at(SAID_OF, &FileVersion::modified, 1000000001), true},
      {"a new file at the path", version_with(SAID_OF, &FileVersion::inode, 101), true},
      {"a file on another device", version_with(SAID_OF, &FileVersion::device, 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaidOnce once;
    EXPECT_TRUE(once.first("/media/a.ts.hvi2", SAID_OF, "bad block"));
    EXPECT_FALSE(once.first("/media/a.ts.hvi2", SAID_OF, "bad block"));
    EXPECT_EQ(once.first("/media/a.ts.hvi2", c.later, "bad block"), c.said_again);
    // Once said of the later version, not again, nor of the first.
    EXPECT_FALSE(once.first("/media/a.ts.hvi2", c.later, "bad block"));
    EXPECT_FALSE(once.first("/media/a.ts.hvi2", SAID_OF, "bad block"));
    EXPECT_FALSE(once.first("/media/a.ts.hvi2", c.later, "bad block"));
    // Other faults and other files stand apart.
    EXPECT_TRUE(once.first("/media/a.ts.hvi2", c.later, "no blocks"));
    EXPECT_TRUE(once.first("/media/b.ts.hvi2", version_with(c.later, &FileVersion::inode, 200), "bad block"));
  }
}

// A file written again in place, over and over (an index rewritten at every
// change of its clip): what was said of its last versions is kept, of older
// ones forgotten.
TEST(SaidOnce, AFileKeepsWhatWasSaidOfItsLastVersions) {
  SaidOnce once;
  const auto written = [](std::size_t k) {
    return version_at(SAID_OF, &FileVersion::modified, SAID_OF.modified + static_cast<std::int64_t>(k));
  };
  const std::size_t versions = 3 * SaidOnce::MOST_VERSIONS;
  for (std::size_t k = 0; k < versions; ++k) {
    EXPECT_TRUE(once.first("/media/a.ts.hvi2", written(k), "bad block"));
    for (std::size_t back = 0; back <= k && back < SaidOnce::MOST_VERSIONS; ++back)
      EXPECT_FALSE(once.first("/media/a.ts.hvi2", written(k - back), "bad block")) << k << " - " << back;
  }
  EXPECT_TRUE(once.first("/media/a.ts.hvi2", written(versions - 1 - SaidOnce::MOST_VERSIONS), "bad block"));
  EXPECT_EQ(once.files(), 1u);
}

TEST(SaidOnce, AFileNotKnownByAVersionIsToldOfEveryTime) {
  SaidOnce once;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(once.first("/media/a.ts.hvi2", std::nullopt, "bad block"));
  EXPECT_TRUE(once.first("/media/a.ts.hvi2", -1, "bad block"));
  EXPECT_EQ(once.files(), 0u);
}

// A fault a file can have in many places (a time that jumps) is said at
// each, up to a bound that leaves the file's other faults to be said.
TEST(SaidOnce, AFaultIsSaidAtSoManyPlaces) {
  SaidOnce once;
  for (std::size_t i = 0; i < SaidOnce::MOST_PLACES; ++i) {
    EXPECT_TRUE(once.first("/media/a.ts.hvi2", SAID_OF, "jump", "at " + std::to_string(i)));
    EXPECT_FALSE(once.first("/media/a.ts.hvi2", SAID_OF, "jump", "at " + std::to_string(i)));
  }
  EXPECT_FALSE(once.first("/media/a.ts.hvi2", SAID_OF, "jump", "at one more"));
  EXPECT_TRUE(once.first("/media/a.ts.hvi2", SAID_OF, "bad block"));
  // A new version starts afresh.
  EXPECT_TRUE(once.first("/media/a.ts.hvi2", version_with(SAID_OF, &FileVersion::size, 1), "jump", "at one more"));
}

// The versions the readers see, of real files: the same file read twice is
// one version; written again in place, appended to, or replaced by a new
// file at its path, it is another.
TEST(SaidOnce, FilesAreKnownByTheirVersion) {
  TestSupport::TempDir dir;
  const std::string path = dir.write("a.ts.hvi2", std::string(512, 'x'));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::optional<FileVersion> first = FileVersion::of(fd);
  ASSERT_TRUE(first);
  EXPECT_EQ(FileVersion::of(path), first);
  EXPECT_EQ(FileVersion::of(fd), first);

  // Written again at the same size, a second later as a rewrite would be.
  dir.write("a.ts.hvi2", std::string(512, 'y'));
  const timespec later[2] = {{0, UTIME_OMIT}, {first->modified / 1000000000 + 1, 0}};
  ASSERT_EQ(::futimens(fd, later), 0);
  const std::optional<FileVersion> rewritten = FileVersion::of(fd);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten, first);
  EXPECT_EQ(rewritten->inode, first->inode);

  dir.write("a.ts.hvi2", std::string(768, 'y'));
  EXPECT_EQ(FileVersion::of(fd)->size, 768u);

  ASSERT_EQ(::rename(dir.write("b.hvi2", std::string(768, 'y')).c_str(), path.c_str()), 0);
  const std::optional<FileVersion> replaced = FileVersion::of(path);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->inode, first->inode);
  ::close(fd);
  EXPECT_FALSE(FileVersion::of(dir / "none.hvi2"));
  EXPECT_FALSE(FileVersion::of(-1));
}

// Files told of that are gone or changed are forgotten as more come, so the
// entries stay within twice the number of files that stand as they were;
// those are still remembered.
TEST(SaidOnce, MemoryIsBoundedByTheFilesThatStand) {
  TestSupport::TempDir dir;
  SaidOnce once;
  constexpr int STANDING = 100;
  std::vector<std::string> standing;
  for (int i = 0; i < STANDING; ++i) {
    standing.push_back(dir.write("s" + std::to_string(i) + ".hvi2", "index"));
    EXPECT_TRUE(once.first(standing.back(), FileVersion::of(standing.back()), "bad block"));
  }
  std::size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string gone = dir / ("gone" + std::to_string(i) + ".hvi2");
    EXPECT_TRUE(once.first(gone, FileVersion{~0ull, static_cast<std::uint64_t>(i), 1, 1}, "bad block"));
    most = std::max(most, once.files());
  }
  EXPECT_LE(most, 2u * STANDING);
  for (const std::string& path : standing) EXPECT_FALSE(once.first(path, FileVersion::of(path), "bad block"));
}

// Readers on several threads meet the same faults at once, while the
// entries are swept: each is said by one of them.
TEST(SaidOnce, OneOfManyThreadsSaysIt) {
  TestSupport::TempDir dir;
  constexpr int THREADS = 8;
  constexpr int FILES = 500;
  std::vector<std::string> paths;
  for (int f = 0; f < FILES; ++f) paths.push_back(dir.write(std::to_string(f) + ".hvi2", "index"));
  SaidOnce once;
  std::atomic<int> said{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < THREADS; ++t) {
    readers.emplace_back([&] {
      for (const std::string& path : paths)
        if (once.first(path, FileVersion::of(path), "bad block")) ++said;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(said.load(), FILES);
}

}  // namespace
}  // namespace Halvern::Index2
