/*
 * Checks paths first as plain text, taking them apart and joining them without touching the disk,
 * and then as files: status, renaming, ownership, whole-file transfer and removal. The disk tests
 * each work in a fresh temporary directory. Failures are expected as return values, namely false,
 * zero or an error text, and not as exceptions.
 */
#include "foundation/file/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/file/directory.h"
#include "support/temp_dir.h"

namespace Torvex::File {
namespace {

using TestSupport::TempDir;

TEST(FilePathText, NameParts) {
  // The leaf starts after the last slash, and the extension after the last dot of the leaf. So
  // "archive.tar.gz" keeps "archive.tar" as its basename, the dot in "/a.b/c" does not count, and
  // ".hidden" is all extension.
  const struct {
    std::string path, leaf, basename, extension, dirname;
  } cases[] = {
      {"/var/log/sorvend.log", "sorvend.log", "sorvend", "log", "/var/log"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", ""},
      {"name", "name", "name", "", ""},
      {"/etc", "etc", "etc", "", ""},
      {"/a.b/c", "c", "c", "", "/a.b"},
      {"dir/", "", "", "", "dir"},
      {".hidden", ".hidden", "", "hidden", ""},
  };
  for (const auto& c : cases) {
    const Path p(c.path);
    EXPECT_EQ(p.leaf(), c.leaf) << c.path;
    EXPECT_EQ(p.basename(), c.basename) << c.path;
    EXPECT_EQ(p.extension(), c.extension) << c.path;
    EXPECT_EQ(p.dirname(), c.dirname) << c.path;
  }
  EXPECT_TRUE(Path("/x").is_absolute());
  EXPECT_FALSE(Path("x/y").is_absolute());
  EXPECT_FALSE(Path("").is_absolute());
  // 493 is 7*64 + 5*8 + 5, hence "755", without a leading zero.
  EXPECT_EQ(octal_text(493), "755");
  EXPECT_EQ(octal_text(0), "0");
}

TEST(FilePathText, JoinAndResolve) {
  EXPECT_EQ(Path(Directory("/tmp/"), "x").path, "/tmp/x");
  EXPECT_EQ(Path(Directory("/tmp"), "x").path, "/tmp/x");
  EXPECT_EQ(Path(std::string("/tmp"), "x").path, "/tmp/x");
  EXPECT_EQ(Path(std::string(""), "x").path, "x");

  // The relative path starts from the directory of the base, and each leading "../" followed by
  // more text removes one level: "../../x" against "/a/b/c/file" goes from /a/b/c to /a. A "../"
  // with nothing after it and a "./" stay in the result as they are.
  const struct {
    std::string base, rel, out;
  } cases[] = {
      {"/a/b/c.xml", "x.ts", "/a/b/x.ts"},
      {"/a/b/c.xml", "../x.ts", "/a/x.ts"},
      {"/a/b/c/file", "../../x", "/a/x"},
      {"/a/b/c.xml", "/abs/y", "/abs/y"},
      {"/a/b/c.xml", "../", "/a/b/../"},
      {"/a/b/c.xml", "./x", "/a/b/./x"},
      {"c.xml", "x", "x"},
      {"/a/c.xml", "../../../x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path(c.base).resolve(c.rel).path, c.out) << c.base << " + " << c.rel;
}

class FilePathOnDisk : public ::testing::Test {
protected:
  TempDir tmp;
};

TEST_F(FilePathOnDisk, StatusQueries) {
  const Path file(tmp.write("f", "hello"));
  EXPECT_TRUE(file.exists());
  EXPECT_FALSE(file.is_dir());
  EXPECT_TRUE(Path(tmp.path()).is_dir());
  EXPECT_TRUE(file.readable());
  EXPECT_TRUE(file.writable());
  EXPECT_EQ(file.length(), 5u);
  EXPECT_TRUE(file.set_mode(0640));
  // The mode includes the file type bits, so a comparison with permissions alone needs a mask.
  EXPECT_EQ(file.mode(), S_IFREG | 0640);
  EXPECT_EQ(file.owner(), ::getuid());
  EXPECT_EQ(file.group(), ::getgid());
  EXPECT_TRUE(file.set_last_modified(1000000));
  EXPECT_EQ(file.last_modified(), 1000000);

  // A missing file gives 0 for length, mode and time, so a length of 0 alone does not tell it from
  // an empty file.
  const Path missing(tmp / "missing");
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.is_dir());
  EXPECT_FALSE(missing.readable());
  EXPECT_FALSE(missing.writable());
  EXPECT_EQ(missing.length(), 0u);
  EXPECT_EQ(missing.mode(), 0u);
  EXPECT_EQ(missing.last_modified(), 0);
  EXPECT_FALSE(missing.set_mode(0644));
  EXPECT_FALSE(missing.set_last_modified(1));

  ASSERT_EQ(::symlink(missing.c_str(), (tmp / "dangling").c_str()), 0);
  // The check follows the link, so a link whose target is missing does not exist.
  EXPECT_FALSE(Path(tmp / "dangling").exists());
}

TEST_F(FilePathOnDisk, CreateRenameOwnership) {
  const Path file(tmp.write("f", "old"));
  // On an existing file this cuts the content, here from 3 bytes to 0.
  EXPECT_TRUE(file.create_empty(0600));
  EXPECT_TRUE(file.exists());
  EXPECT_EQ(file.length(), 0u);
  EXPECT_FALSE(Path(tmp / "no/dir").create_empty(0600));

  const Path moved(tmp / "g");
  EXPECT_TRUE(file.rename(moved));
  EXPECT_FALSE(file.exists());
  EXPECT_TRUE(moved.exists());
  EXPECT_FALSE(file.rename(moved));

  const std::string me = Path::user_id_to_name(::getuid());
  const std::string my_group = Path::group_id_to_name(::getgid());
  // Setting the owner and group a file already has needs no privilege, so this also works without
  // root.
  EXPECT_TRUE(moved.set_ownership(me, my_group));
  EXPECT_TRUE(moved.set_ownership(::getuid(), ::getgid()));
  EXPECT_FALSE(moved.set_ownership("no-such-user-xq", my_group));
  EXPECT_FALSE(moved.set_ownership(me, "no-such-group-xq"));
}

TEST(FilePathUsers, NamesAndIds) {
  EXPECT_EQ(Path::user_name_to_id(Path::user_id_to_name(::getuid())), static_cast<int>(::getuid()));
  EXPECT_EQ(Path::group_name_to_id(Path::group_id_to_name(::getgid())), static_cast<int>(::getgid()));
  EXPECT_EQ(Path::user_name_to_id("no-such-user-xq"), -1);
  EXPECT_EQ(Path::group_name_to_id("no-such-group-xq"), -1);
  EXPECT_EQ(Path::user_id_to_name(4000000001u), "UNKNOWN");
  EXPECT_EQ(Path::group_id_to_name(4000000001u), "UNKNOWN");
}

TEST_F(FilePathOnDisk, WholeFileTransfer) {
  const Path file(tmp / "data");
  std::string big(10000, 'x');
  // A zero byte inside the data must neither end the write nor the read; 10000 bytes also take
  // more than one block of 4096.
  big[4095] = '\0';
  EXPECT_EQ(file.write_all(big), "");
  std::string data = "kept:";
  EXPECT_TRUE(file.read_all(data));
  // A successful read appends to what the string held. A failed one replaces it with the error
  // text, as "stale" shows below.
  EXPECT_EQ(data, "kept:" + big);

  data = "stale";
  EXPECT_FALSE(Path(tmp / "missing").read_all(data));
  EXPECT_EQ(data, std::strerror(ENOENT));
  EXPECT_EQ(Path(tmp / "no/dir/file").write_all("x"), std::strerror(ENOENT));

  data.clear();
  EXPECT_FALSE(Path(tmp.path()).read_all(data)) << "a directory is not an empty file";
  EXPECT_EQ(data, std::strerror(EISDIR));
}

TEST(FilePathWrite, FailedWriteIsReported) {
  // Writes to /dev/full fail with ENOSPC on Linux, which gives a full disk without filling one.
  if (!Path("/dev/full").writable()) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(Path("/dev/full").write_all(std::string(100000, 'x')), std::strerror(ENOSPC));
}

TEST_F(FilePathOnDisk, EraseNeverFollowsLinks) {
  // tree: t/a/file, t/a/link -> outside, t/filelink -> outside/keep, t/.hidden
  const std::string outside = tmp / "outside";
  ASSERT_TRUE(Directory(outside).ensure());
  tmp.write("outside/keep", "k");
  ASSERT_TRUE(Directory(tmp / "t/a").ensure(true));
  tmp.write("t/a/file", "f");
  tmp.write("t/.hidden", "h");
  ASSERT_EQ(::symlink(outside.c_str(), (tmp / "t/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tmp / "t/filelink").c_str()), 0);

  EXPECT_TRUE(Path(tmp / "t/filelink").erase());
  EXPECT_TRUE(Path(outside + "/keep").exists());

  // Removes the whole tree, hidden file included, but the link inside it only as a link: the file
  // it leads to has to survive.
  EXPECT_TRUE(Path(tmp / "t").erase());
  EXPECT_FALSE(Path(tmp / "t").exists());
  EXPECT_TRUE(Path(outside + "/keep").exists());

  // A link to a directory given as the path itself is removed as a link.
  ASSERT_EQ(::symlink(outside.c_str(), (tmp / "dirlink").c_str()), 0);
  EXPECT_TRUE(Path(tmp / "dirlink").erase());
  EXPECT_TRUE(Path(outside + "/keep").exists());

  // Nor through a trailing slash or a final "." or "..", which name what the
  // link points to.
  ASSERT_EQ(::symlink(outside.c_str(), (tmp / "slashlink").c_str()), 0);
  ASSERT_TRUE(Directory(outside + "/sub").ensure());
  // Both paths lead through the link to the outside directory itself, so they are refused instead
  // of emptying it.
  for (const std::string& through : {tmp / "slashlink/.", tmp / "slashlink/sub/.."}) {
    EXPECT_FALSE(Path(through).erase()) << through;
    EXPECT_TRUE(Path(outside + "/keep").exists()) << through;
  }
  // Trailing slashes are dropped first, so this names the link and removes just that.
  EXPECT_TRUE(Path(tmp / "slashlink//").erase());
  EXPECT_TRUE(Path(outside + "/keep").exists());
  struct stat st;
  // lstat looks at the link itself; exists() would follow it and could not show that it is gone.
  EXPECT_NE(::lstat((tmp / "slashlink").c_str(), &st), 0);
  ASSERT_TRUE(Directory(tmp / "d").ensure());
  EXPECT_TRUE(Path(tmp / "d/").erase());
  EXPECT_FALSE(Path(tmp / "d").exists());

  EXPECT_FALSE(Path(tmp / "missing").erase());
  EXPECT_FALSE(Path("").erase());
}

}  // namespace
}  // namespace Torvex::File
