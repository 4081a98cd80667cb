#include "indexer/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace Halvern::IndexGen {
namespace {

using TestSupport::read_file;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The file takes its name only when committed; until then a file of that
// name made before stays as it was, and what is not committed goes.
TEST(OutputFile, TheNameIsTakenOnlyByCommit) {
  for (const bool older : {false, true}) {
    for (const bool committed : {false, true}) {
      SCOPED_TRACE(std::string(older ? "older file" : "no file") + (committed ? ", committed" : ", dropped"));
      TestSupport::TempDir dir;
      const std::string name = dir / "clip.hvi2";
      if (older) dir.write("clip.hvi2", "older");
      {
        OutputFile file;
        ASSERT_TRUE(file.create(name));
        file.stream << "new index";
        ASSERT_TRUE(file.close());
        EXPECT_EQ(read_file(name), older ? "older" : "");
        const auto names = names_in(dir.path());
        ASSERT_EQ(names.size(), older ? 2u : 1u);
        EXPECT_EQ(names.back().rfind("clip.hvi2.tmp-", 0), 0u) << names.back();
        if (committed) {
          EXPECT_TRUE(file.commit());
        }
      }
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>(committed || older ? 1 : 0, "clip.hvi2"));
      if (committed) {
        EXPECT_EQ(read_file(name), "new index");
      } else if (older) {
        EXPECT_EQ(read_file(name), "older");
      }
    }
  }
}

TEST(OutputFile, AnOlderFileCanBeRemovedFirst) {
  TestSupport::TempDir dir;
  const std::string name = dir.write("clip.hvi2", "older");
  OutputFile file;
  ASSERT_TRUE(file.create(name));
  file.remove_final();
  EXPECT_FALSE(exists(name));
  EXPECT_TRUE(file.commit());
  EXPECT_EQ(read_file(name), "");
}

// The committed file has the mode the file it replaces had, or what the
// umask leaves of 0666; a symbolic link stays and its target is replaced.
TEST(OutputFile, ModeAndLinks) {
  TestSupport::TempDir dir;
  const std::string kept = dir.write("kept.hvi2", "older");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  const std::string fresh = dir / "fresh.hvi2";
  const std::string target = dir.write("target.hvi2", "older");
  const std::string link = dir / "link.hvi2";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& name : {kept, fresh, link}) {
    OutputFile file;
    ASSERT_TRUE(file.create(name)) << name;
    file.stream << "new";
    ASSERT_TRUE(file.commit()) << name;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(read_file(target), "new");
}

// A device is written as it is and never removed.
TEST(OutputFile, ADeviceIsWrittenInPlace) {
  for (const bool committed : {false, true}) {
    OutputFile file;
    ASSERT_TRUE(file.create("/dev/null"));
    file.stream << "gone";
    if (committed) {
      EXPECT_TRUE(file.commit());
    } else {
      file.discard();
    }
    EXPECT_TRUE(exists("/dev/null"));
  }
  // The system's reason stays with the file, until it is made again.
  OutputFile full;
  ASSERT_TRUE(full.create("/dev/full"));
  full.stream << std::string(1 << 16, 'x');
  EXPECT_FALSE(full.commit());
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(full.failure(), std::strerror(ENOSPC));
  ASSERT_TRUE(full.create("/dev/null"));
  EXPECT_EQ(full.failure("none"), "none");
}

TEST(OutputFile, FilesThatCannotBeMade) {
  TestSupport::TempDir dir;
  OutputFile file;
  errno = 0;
  EXPECT_FALSE(file.create(dir / "missing/clip.hvi2"));
  EXPECT_EQ(errno, ENOENT);
  if (::geteuid() != 0) {
    // A file that may not be written is not replaced.
    const std::string locked = dir.write("locked.hvi2", "older");
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    errno = 0;
    EXPECT_FALSE(file.create(locked));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(read_file(locked), "older");
  }
  EXPECT_EQ(names_in(dir.path()).size(), ::geteuid() != 0 ? 1u : 0u);
}

// Temporary files of the same output left by runs that are gone (no lock
// held on them) go when the next file of that name is made; one that a run
// still holds, and whatever else lies there, stay.
TEST(OutputFile, TemporaryFilesOfRunsThatAreGoneGo) {
  TestSupport::TempDir dir;
  const std::string name = dir / "clip.hvi2";
  struct Leftover {
    std::string name;
    bool goes;
  } leftovers[] = {
      {"clip.hvi2.tmp-a1B2c3", true},   {"clip.hvi2.tmp-Zz9Zz9", true},
      {"clip.hvi2.tmp-held01", false},   // locked below, as a live run holds it
      {"clip.hvi2.tmp-a1B2c", false},    // not a name the run makes
      {"clip.hvi2.tmp-a1B2c3d", false},  // nor this
      {"clip.hvi2.tmp-a1-2c3", false},   // nor this
      {"clip.hvf.tmp-a1B2c3", false},    // another output's
      {"xclip.hvi2.tmp-a1B2c3", false},  // another output's
      {"clip.hvi2.tmp-fifo01", false},   // not a regular file (a FIFO)
      {"clip.hvi2.tmp-link01", false},   // a link, which is not followed
  };
  for (const Leftover& l : leftovers) {
    if (l.name.ends_with("fifo01")) {
      ASSERT_EQ(::mkfifo((dir / l.name).c_str(), 0600), 0);
    } else if (l.name.ends_with("link01")) {
      ASSERT_EQ(::symlink("clip.hvi2.tmp-a1B2c3", (dir / l.name).c_str()), 0);
    } else {
      dir.write(l.name, "left");
    }
  }
  const int held = ::open((dir / "clip.hvi2.tmp-held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  OutputFile file;
  ASSERT_TRUE(file.create(name));
  struct stat entry {};
  for (const Leftover& l : leftovers) EXPECT_EQ(::lstat((dir / l.name).c_str(), &entry) != 0, l.goes) << l.name;
  // Its own file is held: another file of that name leaves it alone.
  {
    OutputFile other;
    ASSERT_TRUE(other.create(name));
  }
  file.stream << "new index";
  EXPECT_TRUE(file.commit());
  EXPECT_EQ(read_file(name), "new index");
  ::close(held);
  // Once let go, the held file goes with the next one made.
  ASSERT_TRUE(file.create(name));
  EXPECT_NE(::access((dir / "clip.hvi2.tmp-held01").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Halvern::IndexGen
