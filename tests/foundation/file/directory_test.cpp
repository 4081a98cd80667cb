/*
 * Checks listing a directory by pattern and creating one, against real files in a temporary
 * directory. Each listing is made twice, as names and as paths, and compared with one expected
 * list after sorting.
 */
#include "foundation/file/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>
#include <string>

#include "foundation/file/path.h"
#include "support/temp_dir.h"

namespace Torvex::File {
namespace {

using TestSupport::TempDir;

// The system lists entries in no fixed order. Building a Path from each item lets the same
// comparison serve strings and paths.
template <typename T>
std::list<T> sorted(std::list<T> items) {
  items.sort([](const T& a, const T& b) { return Path(a).path < Path(b).path; });
  return items;
}

// Without `all`, names with a leading dot are left out even if the pattern asks for them, so ".*"
// finds nothing.
TEST(FileDirectory, InspectFiltersByPatternAndDot) {
  TempDir tmp;
  for (const char* leaf : {"a.xml", "b.xml", "c.txt", ".h.xml"}) tmp.write(leaf, "");
  const Directory dir(tmp.path());
  using Names = std::list<std::string>;
  const struct {
    std::string pattern;
    bool all;
    Names names;
  } cases[] = {
      {"*.xml", false, {"a.xml", "b.xml"}},
      {"*.xml", true, {".h.xml", "a.xml", "b.xml"}},
      {".*", false, {}},
      {".*", true, {".", "..", ".h.xml"}},
      {"*", true, {".", "..", ".h.xml", "a.xml", "b.xml", "c.txt"}},
      {"[ab].*", false, {"a.xml", "b.xml"}},
  };
  for (const auto& c : cases) {
    Names names;
    EXPECT_TRUE(dir.inspect(names, c.pattern, c.all));
    EXPECT_EQ(sorted(names), c.names) << c.pattern << " all " << c.all;

    std::list<Path> paths;
    EXPECT_TRUE(dir.inspect(paths, c.pattern, c.all));
    std::list<Path> expected;
    // Listings of paths leave out "." and "..", which listings of names include.
    for (const auto& n : c.names)
      if (n != "." && n != "..") expected.emplace_back(tmp / n);
    EXPECT_EQ(sorted(paths), expected) << c.pattern << " all " << c.all;
  }
  Names untouched{"x"};
  EXPECT_FALSE(Directory(tmp / "missing").inspect(untouched));
  EXPECT_EQ(untouched, Names{"x"});
}

TEST(FileDirectory, EnsureCreatesOnlyTheImmediateParent) {
  TempDir tmp;
  EXPECT_TRUE(Directory("").ensure());
  EXPECT_TRUE(Directory(tmp.path()).ensure());

  EXPECT_TRUE(Directory(tmp / "x").ensure());
  EXPECT_TRUE(Directory(tmp / "x/y/z").ensure(true, 0750));
  EXPECT_TRUE(Path(tmp / "x/y/z").is_dir());
  EXPECT_EQ(Path(tmp / "x/y/z").mode() & 0777, 0750 & ~static_cast<unsigned>(::umask(::umask(0))));
  EXPECT_TRUE(Directory(tmp / "x/y/w").ensure(true));

  // One missing parent can be made, as for x/y/z above, but here both p and p/q are missing: the
  // call fails and creates nothing.
  EXPECT_FALSE(Directory(tmp / "p/q/r").ensure(true));
  EXPECT_FALSE(Path(tmp / "p").exists());
  EXPECT_FALSE(Directory(tmp / "s/t").ensure(false));

  tmp.write("file", "");
  EXPECT_TRUE(Directory(tmp / "file").ensure()) << "anything that exists counts";
}

}  // namespace
}  // namespace Torvex::File
