/*
 * Checks how XML directory files found by the search elements become a table of assets and
 * playlists, and how lookups read that table. Tests write their files first and then call make(),
 * because the provider does its first reading while it is constructed; later changes on disk count
 * only after reload(). Messages are checked through a LogCapture that has to exist before the
 * provider does. The last tests run reloads beside lookups and beside other reloads, to show that
 * readers get whole tables and that providers naming each other's content do not block.
 */
#include "policy/config_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/directory.h"
#include "foundation/init/sequence.h"
#include "foundation/xml/configuration.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

// Only the first pair of braces is a range, and what follows it is kept as text. Numbers are
// written back without leading zeros, and text that is no number reads as 0, so {x-y} is the range
// 0 to 0. A range running backwards is empty without a message. The case ending at 2147483647
// guards against a loop whose int counter would overflow past its last value, and 0-2147483647
// holds 2147483648 ids, a count that itself does not fit in an int.
TEST(ConfigProviderContent, RangesExpandToIdsAndBadOnesAreRefused) {
  using Ids = std::list<std::string>;
  struct Case {
    const char* text;
    Ids ids;
    const char* message;  // "" for none
  } cases[] = {
      {"plain.ts", {"plain.ts"}, ""},
      {"part{1-3}.ts", {"part1.ts", "part2.ts", "part3.ts"}, ""},
      {"part{01-03}.ts", {"part1.ts", "part2.ts", "part3.ts"}, ""},
      {"{7-7}", {"7"}, ""},
      {"p{ 1 - 2 }{x}", {"p1{x}", "p2{x}"}, ""},
      {"part{3-1}.ts", {}, ""},
      {"part{x-y}", {"part0"}, ""},
      {"part{2147483646-2147483647}", {"part2147483646", "part2147483647"}, ""},
      {"part{1-2-3}", {}, "Can't read range from content ID part{1-2-3} in playlist pl"},
      {"part{5}", {}, "Can't read range from content ID part{5} in playlist pl"},
      {"part{}", {}, "Can't read range from content ID part{} in playlist pl"},
      {"part{1-3", {}, "Content ID part{1-3 in playlist pl has unclosed brace"},
      {"part{0-2147483647}", {}, "Range of content ID part{0-2147483647} in playlist pl is longer than 10000"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, since cases without a message require the log to be completely
    // empty.
    TestSupport::LogCapture log;
    EXPECT_EQ(ConfigProvider::expand_content(c.text, "pl"), c.ids) << c.text;
    if (*c.message)
      EXPECT_TRUE(log.contains(c.message, 1)) << c.text;
    else
      EXPECT_TRUE(log.lines().empty()) << c.text;
  }
}

// There is no log member here: a test that checks messages declares its own capture ahead of
// make(), because the messages come out during construction.
class ConfigProviderTest : public ::testing::Test {
protected:
  // Made up front because the tests place their directory files and media below it.
  void SetUp() override { ::mkdir((dir / "media").c_str(), 0755); }

  std::unique_ptr<ConfigProvider> make(const std::string& searches) {
    // The files are read before this returns, so a test has to write them first.
    auto element = TestSupport::parse_xml("<config-files id='files'>" + searches + "</config-files>");
    return std::make_unique<ConfigProvider>(assets.setup(*element));
  }
  // The directory text goes in unchanged, because a final "/" alters how file names are resolved.
  std::string search(const std::string& directory_text, const std::string& pattern = "*.xml") {
    return "<search directory='" + directory_text + "' pattern='" + pattern + "'/>";
  }
  // A file with a valid index giving rate 800000.
  std::string media_with_index(const std::string& leaf) {
    using Index2::Testing::make_block;
    // The second block lies 1000 bytes and 0.01 s after the first: 1000 * 8 / 0.01 gives 800000.
    dir.write("media/" + leaf + ".hvi2",
              Index2::Testing::build_index(256, {make_block(0, 0, 0, 1), make_block(0, 1000, 0.01, 1)}));
    return dir.write("media/" + leaf, std::string(1000, 'x'));
  }

  // A wrong result is recorded without ending the test, and the info is returned even then. Its
  // variants may be empty, in which case at(0) throws and so fails the test.
  static AssetInfo lookup(DirectoryProvider& provider, const std::string& id, bool expect = true) {
    AssetInfo info;
    EXPECT_EQ(provider.lookup(id, info), expect) << id;
    return info;
  }

  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
};

// The four assets cover a missing file with a rate, an indexed file without a rate, an indexed
// file with a different rate, and an absolute path, which is not joined to the search directory.
TEST_F(ConfigProviderTest, AssetsBecomeOneFilePlaylists) {
  media_with_index("b.ts");
  dir.write("media/a.xml",
            "<directory><assets>"
            "<asset id='a' file='a.ts' rate='2000000' start='1:30' end='2 minutes'/>"
            "<asset id='b' file='b.ts'/>"
            "<asset id='b-rated' file='b.ts' rate='2000000'/>"
            "<asset id='abs' file='/elsewhere/x.ts' rate='5'/>"
            "</assets></directory>");
  TestSupport::LogCapture log;
  auto provider = make(search(dir / "media/"));
  EXPECT_TRUE(log.contains("Creating configuration file directory provider 'files'", 2));
  EXPECT_TRUE(log.contains("Reading asset files from " + dir / "media/", 2));

  AssetInfo a = lookup(*provider, "a");
  ASSERT_EQ(a.variants.size(), 1u);
  EXPECT_EQ(a.variants[0].id, "a");
  EXPECT_FALSE(a.variants[0].loop);
  ASSERT_EQ(a.variants[0].items.size(), 1u);
  const PlaylistItem& item = a.variants[0].items[0];
  EXPECT_EQ(item.type, "file");
  EXPECT_EQ(item.path, dir / "media/a.ts");
  EXPECT_EQ(item.rate, 2000000);
  EXPECT_EQ(item.length, 0u);  // the file is missing, and still entered
  // 1:30 is read as minutes and seconds, so 90 s, and "2 minutes" as 120 s.
  EXPECT_EQ(item.start, 90.0);
  EXPECT_EQ(item.end, 120.0);
  EXPECT_EQ(item.early_end, -1.0);

  const PlaylistItem b = lookup(*provider, "b").variants.at(0).items.at(0);
  EXPECT_EQ(b.rate, 800000);  // from its index
  EXPECT_EQ(b.length, 1000u);
  // The file input paces an indexed file at its index's rate, so that is
  // the rate the asset is counted at whatever its attribute says.
  EXPECT_EQ(lookup(*provider, "b-rated").variants.at(0).items.at(0).rate, 800000);
  EXPECT_EQ(lookup(*provider, "abs").variants.at(0).items.at(0).path, "/elsewhere/x.ts");
  lookup(*provider, "nothing", false);
}

// Here the provider is built as part of configuring a whole directory, so the index must already
// be readable at that stage. If it were not, the asset would have no rate and would be left out of
// the table.
TEST_F(ConfigProviderTest, AnIndexedAssetIsRatedWhileItsDirectoryIsFirstConfigured) {
  media_with_index("b.ts");
  dir.write("media/a.xml", "<directory><assets><asset id='b' file='b.ts'/></assets></directory>");
  TestSupport::LogCapture log;
  // The capture above comes first, since the configuration is read in this constructor.
  TestSupport::TestDirectory configured("<directory><config-files>" + search(dir / "media/") +
                                        "</config-files></directory>");
  EXPECT_FALSE(log.contains("configured with no rate and no valid index", 1));
  AssetInfo info;
  ASSERT_TRUE(configured.directory.lookup("b", info));
  EXPECT_EQ(info.variants.at(0).items.at(0).rate, 800000);
}

// Names are joined as relative links are: whatever follows the last "/" of the directory text is
// replaced, and ".." is worked out, so media/ with ../up.ts gives up.ts beside media.
TEST_F(ConfigProviderTest, FilesResolveAgainstTheSearchDirectoryAsWritten) {
  dir.write("media/a.xml",
            "<directory><assets><asset id='a' file='a.ts' rate='1'/><asset id='up' file='../up.ts' rate='1'/>"
            "<asset id='sub' file='sub/s.ts' rate='1'/></assets></directory>");
  auto with_slash = make(search(dir / "media/"));
  EXPECT_EQ(lookup(*with_slash, "a").variants[0].items[0].path, dir / "media/a.ts");
  EXPECT_EQ(lookup(*with_slash, "up").variants[0].items[0].path, dir / "up.ts");
  EXPECT_EQ(lookup(*with_slash, "sub").variants[0].items[0].path, dir / "media/sub/s.ts");
  // Without the final "/" the directory's own name is taken as a file name.
  auto without = make(search(dir / "media"));
  // The search still finds media/a.xml without the slash; only the place where its files are
  // looked for moves.
  EXPECT_EQ(lookup(*without, "a").variants[0].items[0].path, dir / "a.ts");
}

// The rates serve as marks here, telling which declaration each variant came from.
TEST_F(ConfigProviderTest, EveryDeclarationAddsAVariantInReadingOrder) {
  dir.write("media/1.xml",
            "<directory><assets><asset id='x' file='one.ts' rate='1'/><asset id='x' file='two.ts' rate='2'/>"
            "</assets><playlists><playlist id='x' loop='1'><content>x</content></playlist></playlists></directory>");
  auto provider = make(search(dir / "media/"));
  AssetInfo info = lookup(*provider, "x");
  ASSERT_EQ(info.variants.size(), 3u);
  EXPECT_EQ(info.variants[0].items.at(0).rate, 1);
  EXPECT_EQ(info.variants[1].items.at(0).rate, 2);
  // The playlist takes the first variant of what it names, and loops.
  EXPECT_TRUE(info.variants[2].loop);
  // One item and not two: the second asset under the same id is not added to the playlist.
  ASSERT_EQ(info.variants[2].items.size(), 1u);
  EXPECT_EQ(info.variants[2].items[0].rate, 1);

  // A lookup replaces what the info held; the same directory searched twice
  // doubles every variant.
  auto doubled = make(search(dir / "media/") + search(dir / "media/"));
  // Three variants from each of the two readings.
  EXPECT_EQ(lookup(*doubled, "x").variants.size(), 6u);
}

// A playlist takes over the items of what it names, be it an asset or an earlier playlist, and the
// items keep their own ids. An unknown name is reported and skipped without losing the rest, so a
// playlist of nothing but unknown names still exists, with no items.
TEST_F(ConfigProviderTest, PlaylistsCopyTheItemsOfWhatTheyName) {
  dir.write("media/a.xml",
            "<directory><assets>"
            "<asset id='part1' file='p1.ts' rate='1'/><asset id='part2' file='p2.ts' rate='2'/>"
            "</assets><playlists>"
            "<playlist id='all'><content>part{1-2}</content><content>ghost</content></playlist>"
            "<playlist id='twice' loop=''><content>all</content><content>part1</content></playlist>"
            "<playlist id='empty'><content>ghost</content></playlist>"
            "<playlist><content>part1</content></playlist>"
            "</playlists></directory>");
  TestSupport::LogCapture log;
  auto provider = make(search(dir / "media/"));
  EXPECT_TRUE(log.contains("Unknown content id 'ghost' specified in playlist 'all'", 1));
  EXPECT_TRUE(log.contains("Playlist with no ID ignored", 1));

  const Playlist all = lookup(*provider, "all").variants.at(0);
  ASSERT_EQ(all.items.size(), 2u);
  EXPECT_EQ(all.items[0].id, "part1");
  EXPECT_EQ(all.items[1].id, "part2");
  const Playlist twice = lookup(*provider, "twice").variants.at(0);
  EXPECT_FALSE(twice.loop);
  // Two items by way of "all", plus part1 once more.
  ASSERT_EQ(twice.items.size(), 3u);
  EXPECT_EQ(twice.items[2].id, "part1");
  EXPECT_TRUE(lookup(*provider, "empty").variants.at(0).items.empty());
}

// Names are resolved as each playlist is read, in the order of the search elements. The asset is
// known by the end of the reading, but the playlist is not filled in afterwards.
TEST_F(ConfigProviderTest, ContentDeclaredLaterInTheReadingIsUnknown) {
  ::mkdir((dir / "first").c_str(), 0755);
  dir.write("first/p.xml",
            "<directory><playlists><playlist id='p'><content>late</content></playlist>"
            "</playlists></directory>");
  dir.write("media/a.xml", "<directory><assets><asset id='late' file='a.ts' rate='1'/></assets></directory>");
  TestSupport::LogCapture log;
  auto provider = make(search(dir / "first/") + search(dir / "media/"));
  EXPECT_TRUE(log.contains("Unknown content id 'late' specified in playlist 'p'", 1));
  EXPECT_TRUE(lookup(*provider, "p").variants.at(0).items.empty());
  lookup(*provider, "late");
}

// One bad declaration does not stop the reading: the good asset has three bad ones before it and
// three after. For "endless", 1e308 hours times 3600 is more than a double can hold, so the sum
// becomes infinite and must be caught as too large.
TEST_F(ConfigProviderTest, BadDeclarationsAreSkippedWithTheirMessages) {
  dir.write("media/a.xml",
            "<directory><assets><asset file='a.ts' rate='1'/><asset id='nofile' rate='1'/>"
            "<asset id='norate' file='a.ts'/><asset id='good' file='a.ts' rate='1'/>"
            "<asset id='negative' file='a.ts' rate='1' end='-9'/><asset id='huge' file='a.ts' rate='1' start='1e21'/>"
            "<asset id='endless' file='a.ts' rate='1' end='1e308:0:0'/></assets></directory>");
  dir.write("media/wrong.xml", "<other/>");
  dir.write("media/broken.xml", "<directory><assets>");
  dir.write("media/.hidden.xml", "<directory><assets><asset id='hidden' file='h.ts' rate='1'/></assets></directory>");
  ::mkdir((dir / "media/sub.xml").c_str(), 0755);
  // An ordinary file named as a search directory, which gets a message of its own, apart from the
  // one for a directory that does not exist.
  dir.write("plain", "");
  TestSupport::LogCapture log;
  // The bare search element has no directory, and gives the message with the empty name.
  auto provider = make(search(dir / "media/") + "<search/>" + search(dir / "plain") + search(dir / "none"));
  struct Line {
    std::string text;
  } lines[] = {
      {"Asset with no ID ignored"},
      {"Asset 'nofile' with no file ignored"},
      {"Asset norate configured with no rate and no valid index"},
      {"Asset 'negative' with a start or end that is negative or too large ignored"},
      {"Asset 'huge' with a start or end that is negative or too large ignored"},
      {"Asset 'endless' with a start or end that is negative or too large ignored"},
      {"File '" + dir / "media/wrong.xml" + "' is not a <directory> file"},
      {"File '" + dir / "media/broken.xml" + "' is not a <directory> file"},
      {"File '" + dir / "media/sub.xml" + "' is not a <directory> file"},
      {"Asset directory '' does not exist - ignored"},
      {"Asset directory '" + dir / "plain" + "' is not a directory - ignored"},
      {"Asset directory '" + dir / "none" + "' does not exist - ignored"},
  };
  // sub.xml is a directory whose name fits the pattern, so it is tried and reported like a file
  // with the wrong root.
  for (const auto& line : lines) EXPECT_TRUE(log.contains(line.text, 1)) << line.text;
  lookup(*provider, "good");
  lookup(*provider, "norate", false);
  for (const char* id : {"negative", "huge", "endless"}) lookup(*provider, id, false);
  lookup(*provider, "hidden", false);  // names beginning with "." are never read
}

// A misspelt name in a directory file is warned about as in the main file,
// with the file and the line; an asset skipped for one reason is not also
// reported for the settings it was not read for.
TEST_F(ConfigProviderTest, NamesNothingReadsAreWarnedAboutWithFileAndLine) {
  dir.write("media/a.xml",
            "<directory>\n"
            "  <assets>\n"
            "    <asset id='a' file='a.ts' rate='1' strat='5'/>\n"
            "    <asset file='b.ts' rate='1' end='9'/>\n"
            "    <assett id='c' file='c.ts'/>\n"
            "  </assets>\n"
            "  <playlists>\n"
            "    <playlist id='p' loop='yes'><contents>a</contents></playlist>\n"
            "    <playlist loop='no'><content>a</content></playlist>\n"
            "  </playlists>\n"
            "  <assets/>\n"
            "</directory>\n");
  TestSupport::LogCapture log;
  auto provider = make(search(dir / "media/"));
  const std::string where = "Warning: directory file " + dir / "media/a.xml";
  const std::vector<std::string> warnings = {
      where + " line 3: attribute strat of <asset> (/assets[1]/asset[1]) is not used by any part of the server",
      where + " line 5: element <assett> (/assets[1]/assett) is not used by any part of the server",
      where +
          " line 8: element <contents> (/playlists/playlist[1]/contents) is not used by any part of the "
          "server",
      where + " line 11: element <assets> (/assets[2]) is not used by any part of the server",
  };
  // The constructor's reload, one set of lines.
  EXPECT_EQ(log.texts(1, "Warning: "), warnings);
  // The misspelt attribute costs only a warning; the asset itself is still entered.
  lookup(*provider, "a");
}

// Both variants of x come from one file, so a lookup that finds none or just one has seen a table
// still being filled.
TEST_F(ConfigProviderTest, AReloadSeesChangedFilesAndLookupsNeverSeeAPartTable) {
  const std::string file = dir.write("media/a.xml",
                                     "<directory><assets><asset id='x' file='a.ts' rate='1'/>"
                                     "<asset id='x' file='b.ts' rate='1'/></assets></directory>");
  auto provider = make(search(dir / "media/"));
  std::atomic<bool> done{false};
  // The reader only counts, and the total is checked once the thread has ended.
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      AssetInfo info;
      if (!provider->lookup("x", info) || info.variants.size() != 2) ++partial;
    }
  });
  for (int i = 0; i < 30; ++i) provider->reload();
  // Must be set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);

  dir.write("media/a.xml", "<directory><assets><asset id='y' file='a.ts' rate='1'/></assets></directory>");
  // Lookups answer from the table in memory, so the rewritten file has no effect yet.
  lookup(*provider, "x");  // nothing seen until the next reload
  provider->reload();
  // The reload replaces the table and does not add to it, so x is gone.
  lookup(*provider, "x", false);
  lookup(*provider, "y");
}

// Each provider has a playlist naming an asset that the other declares, so reloading one needs a
// lookup in the other. Two threads reload both at once, which would lock up if a provider held its
// own lock while waiting for the other's. Such a deadlock would show as a test that never ends,
// not as a failed expectation.
TEST_F(ConfigProviderTest, ProvidersNamingEachOtherReloadTogetherWithoutDeadlock) {
  ::mkdir((dir / "one").c_str(), 0755);
  ::mkdir((dir / "two").c_str(), 0755);
  dir.write("one/a.xml",
            "<directory><assets><asset id='a' file='a.ts' rate='1'/></assets>"
            "<playlists><playlist id='pa'><content>b</content></playlist></playlists></directory>");
  dir.write("two/b.xml",
            "<directory><assets><asset id='b' file='b.ts' rate='1'/></assets>"
            "<playlists><playlist id='pb'><content>a</content></playlist></playlists></directory>");
  TestSupport::TestDirectory two_providers("<directory><config-files>" + search(dir / "one/") +
                                           "</config-files><config-files>" + search(dir / "two/") +
                                           "</config-files></directory>");
  Directory& both = two_providers.directory;
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) both.reload();
  });
  for (int i = 0; i < 20; ++i) both.reload();
  // Joined before the lookup, so the result comes from a finished reload.
  other.join();
  AssetInfo info;
  ASSERT_TRUE(both.lookup("pa", info));
  // Asset b exists only in the second provider, so this item was found across providers, and 40
  // reloads have left it there once.
  ASSERT_EQ(info.variants.at(0).items.size(), 1u);
  EXPECT_EQ(info.variants[0].items[0].id, "b");
}

}  // namespace
}  // namespace Halvern::Streamer
