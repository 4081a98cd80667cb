/*
 * Checks how asset ids become file paths and one-file playlists. Each test creates files, links
 * and indexes in a temporary directory, builds a provider from a few map elements, and then calls
 * map for the path alone or lookup for a whole AssetInfo. An empty path stands both for an id no
 * prefix matches and for a refused one, so the refusal test also reads the captured log. The
 * capture has to exist before the call whose lines it should hold.
 */
#include "policy/direct_mapping_provider.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/directory.h"
#include "foundation/init/sequence.h"
#include "foundation/log/escape.h"
#include "foundation/xml/configuration.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

class DirectMappingTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The targets and link destinations must exist before a test links to them; outside is the one
    // that no mapping names.
    for (const char* sub : {"movies", "other", "outside"}) ::mkdir((dir / sub).c_str(), 0755);
  }

  // The parsed element is destroyed when this returns, so later map and lookup calls run without
  // it.
  std::unique_ptr<DirectMappingProvider> make(const std::string& maps) {
    auto element = TestSupport::parse_xml("<direct id='d'>" + maps + "</direct>");
    return std::make_unique<DirectMappingProvider>(assets.setup(*element));
  }
  // Values go between single quotes unescaped, so neither argument may contain an apostrophe or
  // XML markup.
  std::string map(const std::string& prefix, const std::string& to) {
    return "<map prefix='" + prefix + "' to='" + to + "'/>";
  }
  // Writes an index whose two blocks are 125 bytes and 0.001 seconds apart: 125 * 8 / 0.001 gives
  // the 1000000 that the lookups expect as rate.
  void index(const std::string& leaf) {
    using Index2::Testing::make_block;
    dir.write(leaf + ".hvi2",
              Index2::Testing::build_index(256, {make_block(0, 0, 0, 1), make_block(0, 125, 0.001, 1)}));
  }

  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
};

TEST_F(DirectMappingTest, TheFirstMatchingPrefixGivesTheDirectory) {
  TestSupport::LogCapture log;
  // Order decides here: the empty prefix matches every id, so the "ab" map behind it is never
  // reached.
  auto provider = make(map("movies/", dir / "movies/") + map("", dir / "other/") + map("ab", "/never"));
  EXPECT_TRUE(log.contains("Creating direct mapping directory provider 'd'", 2));
  EXPECT_TRUE(log.contains("- mapping from movies/ to " + dir / "movies/", 3));
  struct Case {
    std::string id;
    std::string path;
  } cases[] = {
      {"movies/a.ts", dir / "movies/a.ts"}, {"news.ts", dir / "other/news.ts"},
      {"abc", dir / "other/abc"},  // the empty prefix comes first
      {"a.b.ts", dir / "other/a.b.ts"},     {"sub/dir/x.ts", dir / "other/sub/dir/x.ts"},
  };
  // The matched prefix is cut off and the rest appended: "movies/a.ts" leaves "a.ts" for the
  // movies directory. None of these files exist, so mapping does not depend on the file being
  // there.
  for (const auto& c : cases) EXPECT_EQ(provider->map(c.id), c.path) << c.id;
  EXPECT_TRUE(log.contains("Mapped asset ID news.ts to file " + dir / "other/news.ts", 3));

  // The target and the rest of the id are joined as they stand, so a target
  // may end in a file-name prefix.
  auto joined = make(map("clips", dir / "movies") + map("x/", dir / "other//"));
  // Cutting "clips" leaves "7.ts", which is appended to "movies" without a slash; an id of
  // "clips/7.ts" brings its own.
  EXPECT_EQ(joined->map("clips7.ts"), dir / "movies7.ts");
  EXPECT_EQ(joined->map("clips/7.ts"), dir / "movies/7.ts");
  EXPECT_EQ(joined->map("x/y.ts"), dir / "other//y.ts");
  EXPECT_EQ(joined->map("nomatch.ts"), "");

  auto root = make("<map/>");  // no prefix, no target: the file system's root
  EXPECT_EQ(root->map("srv/a.ts"), "/srv/a.ts");
}

TEST_F(DirectMappingTest, IdsThatCouldLeaveTheDirectoryAreRefused) {
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "movies/away").c_str()), 0);
  ::mkdir((dir / "movies/real").c_str(), 0755);
  // Unlike the links to outside, this one stays within the mapped directory.
  ASSERT_EQ(::symlink((dir / "movies/real").c_str(), (dir / "movies/near").c_str()), 0);
  // A link to a file not there yet would lead outside once it is made.
  ASSERT_EQ(::symlink((dir / "outside/later.ts").c_str(), (dir / "movies/later.ts").c_str()), 0);
  auto provider = make(map("m/", dir / "movies/"));
  // Refusal does not wait for a matching prefix: "a..b.ts" and "~user/a.ts" do not start with "m/"
  // but must still be reported as dangerous. Two dots are refused even inside a name. The id with
  // a NUL byte needs its explicit length of 8, or the string would end at "m/a".
  const std::string refused[] = {
      "m/../outside/a.ts",
      "a..b.ts",
      "~user/a.ts",
      "m/~",
      std::string("m/a\nb.ts"),
      std::string("m/a\x01.ts"),
      std::string("m/a\0b.ts", 8),
      "m/a\x7f",
      "m/later.ts",
      "m/later.ts/x",
      // Longer than any path the system opens.
      "m/" + std::string(PATH_MAX, 'a') + ".ts",
  };
  for (const std::string& id : refused) {
    TestSupport::LogCapture log;
    EXPECT_EQ(provider->map(id), "") << id;
    // The empty path alone would also fit an unmatched id; the log line proves the refusal. The id
    // is escaped there because some of these hold control characters.
    EXPECT_TRUE(log.contains("Mapping rejected for dangerous asset ID '" + Torvex::Log::escape(id) + "'", 1)) << id;
  }
  // Here a.ts is missing too, but the link on the way resolves, which sets it apart from the
  // dangling later.ts.
  EXPECT_EQ(provider->map("m/near/a.ts"), dir / "movies/near/a.ts");
  // Steps that stay where they are cannot climb out.
  for (const char* id : {"m//a.ts", "m/./a.ts", "m/a/.", "m/"})
    EXPECT_EQ(provider->map(id), dir / "movies/" + std::string(id).substr(2)) << id;
}

TEST_F(DirectMappingTest, LinksThatResolveAreFollowedWhereverTheyLead) {
  // A media library the operator linked into the mapped directory.
  dir.write("outside/film.ts", std::string(188, 'x'));
  index("outside/film.ts");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "movies/library").c_str()), 0);
  // The index is linked as well as the film, because it is looked for beside the mapped name and
  // not beside the link's destination.
  for (const char* leaf : {"film.ts", "film.ts.hvi2"})
    ASSERT_EQ(::symlink((dir / "outside/" + leaf).c_str(), (dir / "movies/" + leaf).c_str()), 0);
  auto provider = make(map("m/", dir / "movies/"));
  for (const char* id : {"m/library/film.ts", "m/film.ts"}) {
    AssetInfo info;
    ASSERT_TRUE(provider->lookup(id, info)) << id;
    const PlaylistItem& item = info.variants.at(0).items.at(0);
    // The playlist keeps the path through the link, while the length is that of the file behind
    // it.
    EXPECT_EQ(item.path, dir / "movies/" + std::string(id).substr(2)) << id;
    EXPECT_EQ(item.rate, 1000000) << id;
    EXPECT_EQ(item.length, 188u) << id;
  }
}

TEST_F(DirectMappingTest, LookupsAnswerOneFilePlaylistsRatedFromTheIndex) {
  auto provider = make(map("", dir.path() + "/"));
  dir.write("a.ts", std::string(3000, 'x'));
  index("a.ts");
  AssetInfo info;
  // A marker value, checked again after the lookup.
  info.start_npt = 7;
  ASSERT_TRUE(provider->lookup("a.ts", info));
  ASSERT_EQ(info.variants.size(), 1u);
  const Playlist& playlist = info.variants[0];
  EXPECT_EQ(playlist.id, "a.ts");
  EXPECT_FALSE(playlist.loop);
  EXPECT_FALSE(playlist.live);
  ASSERT_EQ(playlist.items.size(), 1u);
  const PlaylistItem& item = playlist.items[0];
  EXPECT_EQ(item.id, "a.ts");
  EXPECT_EQ(item.type, "file");
  EXPECT_EQ(item.path, dir / "a.ts");
  EXPECT_EQ(item.rate, 1000000);
  EXPECT_EQ(item.length, 3000u);
  EXPECT_EQ(item.start, 0.0);
  EXPECT_EQ(item.end, 0.0);
  EXPECT_EQ(item.early_end, -1.0);
  EXPECT_EQ(info.start_npt, 7);  // nothing else of the info is touched

  index("gone.ts");  // an index without its file is still answered
  AssetInfo gone;
  ASSERT_TRUE(provider->lookup("gone.ts", gone));
  EXPECT_EQ(gone.variants.at(0).items.at(0).length, 0u);

  TestSupport::LogCapture log;
  dir.write("plain.ts", "x");
  AssetInfo plain;
  // The file exists but has no index, so no rate can be found and the lookup fails without adding
  // a variant.
  EXPECT_FALSE(provider->lookup("plain.ts", plain));
  EXPECT_TRUE(log.contains("Can't get rate for mapped file " + dir / "plain.ts", 1));
  EXPECT_TRUE(plain.variants.empty());
}

}  // namespace
}  // namespace Halvern::Streamer
