/*
 * Drives a Directory from XML built in memory, with a fake provider class registered in place of
 * real ones. The lookup tests follow an asset id through the configured providers in order,
 * reading the outcome from a shared call list and the captured log. The file tests write media and
 * index files to a temporary directory and check which rate and which index path an item gets from
 * them. In each test the elements must be in place before configure is called, because the
 * providers and suffixes are taken from them there.
 */
#include "core/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "core/directory_provider.h"
#include "foundation/init/new_factory.h"
#include "support/fake_clock.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace Halvern::Streamer {
namespace {

// Calls of all fake providers in the order they came, as "id:asset" or "id:reload". It is global
// because the factory creates the providers and the tests hold no pointer to them; the fixture
// empties it for each test.
std::vector<std::string> provider_calls;
// The directory and clock the last provider was made with.
const Directory* provider_directory = nullptr;
const Torvex::Time::Clock* provider_clock = nullptr;

// Knows the asset ids listed in its "knows" attribute, separated by spaces.
class FakeProvider : public DirectoryProvider {
public:
  explicit FakeProvider(const ProviderSetup& setup) : DirectoryProvider(setup) {
    provider_directory = &setup.directory;
    provider_clock = &setup.clock;
  }
  // Notes the call before searching, so that misses are recorded too. A hit adds one variant
  // carrying the provider's own id, which tells a test who answered. With knows="a b" and asset
  // "b", the word "a" is passed over and "b" matches; whole words are compared, so "ab" would not
  // match "b".
  bool lookup(const std::string& asset_id, AssetInfo& info) override {
    provider_calls.push_back(id + ":" + asset_id);
    std::istringstream known(config.get_attr("knows", ""));
    for (std::string word; known >> word;) {
      if (word != asset_id) continue;
      Playlist p;
      p.id = id;
      info.variants.push_back(p);
      return true;
    }
    return false;
  }
  void reload() override { provider_calls.push_back(id + ":reload"); }
};

class DirectoryTest : public ::testing::Test {
protected:
  DirectoryTest() {
    provider_calls.clear();
    // The registry is a static member and is handed the factory's address, so the factory has to
    // outlive the fixture object that registers it. Being static, one instance serves all tests.
    static Torvex::Init::NewFactory<DirectoryProvider, FakeProvider, const ProviderSetup&> factory;
    Directory::provider_registry.add("fake", &factory);
    Directory::provider_registry.add("index", &factory);  // must never be used as a provider
    root = config.replace_root("sorvend");
  }

  Torvex::XML::Element* add_fake(Torvex::XML::Element* parent, const std::string& id, const std::string& knows) {
    auto* e = parent->add("fake");
    e->set_attr("id", id);
    e->set_attr("knows", knows);
    return e;
  }

  Torvex::XML::Configuration config;
  Torvex::XML::Element* root;
  TestSupport::LogCapture log;
  TestSupport::FakeClock clock;
  // Declared after the configuration and the clock, so it is destroyed before them; its providers
  // are set up with a reference to that clock.
  Directory directory;
};

TEST_F(DirectoryTest, NoDirectoryElement) {
  directory.configure(config, clock);
  AssetInfo info;
  EXPECT_FALSE(directory.lookup("a", info));
  EXPECT_EQ(log.count("Unknown asset ID a", 1), 1);
  // Without a directory element both paths are empty. An empty directory element is a different
  // case: it brings the default suffixes, as IndexAndFramePaths shows.
  EXPECT_EQ(directory.get_index_path("/x.ts"), "");
  EXPECT_EQ(directory.get_frames_path("/x.ts"), "");
  EXPECT_EQ(directory.file_item("x", "/x.ts", 5).rate, 5);
}

TEST_F(DirectoryTest, ProvidersAskedInOrderUntilOneKnows) {
  auto* d = root->add("directory");
  add_fake(d, "first", "a b");
  d->add(new Torvex::XML::Element("", "\n  "));  // text between elements
  add_fake(d, "second", "b c");
  // A factory is registered under this name as well, so if the element were taken for a provider,
  // an extra call would show up in the list for "z" and in the one for reload.
  d->add("index")->set_attr("suffix", ".idx");
  directory.configure(config, clock);

  struct Case {
    const char* asset;
    bool found;
    const char* provider;
    std::vector<std::string> asked;
  } cases[] = {
      {"b", true, "first", {"first:b"}},
      {"c", true, "second", {"first:c", "second:c"}},
      {"z", false, "", {"first:z", "second:z"}},
  };
  // Addresses are compared, so the provider must have been given this very directory and clock,
  // not copies of them.
  EXPECT_EQ(provider_directory, &directory);
  EXPECT_EQ(provider_clock, &clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset);
    // The expected lists hold the calls of a single lookup, so what earlier cases recorded has to
    // go first.
    provider_calls.clear();
    log.clear();
    AssetInfo info;
    EXPECT_EQ(directory.lookup(c.asset, info), c.found);
    EXPECT_EQ(provider_calls, c.asked);
    if (c.found) {
      ASSERT_EQ(info.variants.size(), 1u);
      EXPECT_EQ(info.variants[0].id, c.provider);
    }
    // One provider's miss is not reported: "c" is unknown to the first provider, yet nothing is
    // logged because the second one has it. The message comes once, after the last provider has
    // missed.
    EXPECT_EQ(log.count("Unknown asset ID", 1), c.found ? 0 : 1);
  }

  provider_calls.clear();
  directory.reload();
  EXPECT_EQ(provider_calls, (std::vector<std::string>{"first:reload", "second:reload"}));
  EXPECT_TRUE(log.contains("Reloading directory providers", 2));
}

TEST_F(DirectoryTest, UnknownProviderIsLoggedAndSkipped) {
  auto* d = root->add("directory");
  d->add("confg-files")->set_attr("path", "/etc/x");
  add_fake(d, "only", "a");
  // No provider is registered as "frames", yet exactly one failure is expected below, the one for
  // "confg-files". This element must therefore be left out when providers are created.
  d->add("frames");
  directory.configure(config, clock);
  EXPECT_EQ(log.count("Failed to create directory provider from XML:", 1), 1);
  EXPECT_EQ(log.count("confg-files", 1), 1);
  AssetInfo info;
  EXPECT_TRUE(directory.lookup("a", info));
  EXPECT_EQ(provider_calls, (std::vector<std::string>{"only:a"}));
}

TEST_F(DirectoryTest, IndexAndFramePaths) {
  struct Case {
    const char* what;
    bool index_child, frames_child;
    const char* index_suffix;  // null: no attribute
    const char* frames_suffix;
    const char* index_path;
    const char* frames_path;
  } cases[] = {
      {"defaults", false, false, nullptr, nullptr, "/m/a.ts.hvi2", "/m/a.ts.hvf"},
      {"children without suffix", true, true, nullptr, nullptr, "/m/a.ts.hvi2", "/m/a.ts.hvf"},
      {"empty suffixes switch off", true, true, "", "", "", ""},
      {"own suffixes", true, true, ".i", ".f", "/m/a.ts.i", "/m/a.ts.f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Torvex::XML::Configuration cfg;
    auto* d = cfg.replace_root("sorvend")->add("directory");
    if (c.index_child) {
      auto* i = d->add("index");
      // An attribute that is absent and one that is empty differ: null leaves it out and the
      // default suffix applies, while "" sets it and turns the path off.
      if (c.index_suffix) i->set_attr("suffix", c.index_suffix);
    }
    if (c.frames_child) {
      auto* f = d->add("frames");
      if (c.frames_suffix) f->set_attr("suffix", c.frames_suffix);
    }
    // A new directory and configuration for each case keep one case's suffixes from reaching the
    // next.
    Directory dir;
    dir.configure(cfg, clock);
    EXPECT_EQ(dir.get_index_path("/m/a.ts"), c.index_path);
    EXPECT_EQ(dir.get_frames_path("/m/a.ts"), c.frames_path);
  }
}

// Every provider's items come from file_item: the rate is the one the file
// input paces the file at, the index's, and a stated rate only stands in
// for an index that gives none.
TEST_F(DirectoryTest, FileItemsAreRatedByTheirIndexElseByTheStatedRate) {
  TestSupport::TempDir files;
  using Index2::Testing::build_index;
  using Index2::Testing::make_block;
  files.write("a.ts", std::string(3750, 'G'));
  // The last block puts offset 3750 at 0.01 s, so the rate is 3750 * 8 / 0.01 = 3000000 bits per
  // second.
  files.write("a.ts.hvi2", build_index(256, {make_block(0, 0, 0, 1), make_block(0, 3750, 0.01, 1)}));
  // Only the index is written for this name and the next, not the media file; an item is still
  // made, with the stated rate.
  files.write("bad.ts.hvi2", "not an index");
  files.write("empty.ts.hvi2", build_index(256, {}));  // a header, no blocks
  struct Case {
    const char* file;
    int stated;
    int rate;
  } cases[] = {
      {"a.ts", 0, 3000000}, {"a.ts", 1000000, 3000000}, {"missing.ts", 0, 0}, {"missing.ts", 1000000, 1000000},
      {"bad.ts", 0, 0},     {"bad.ts", 7, 7},           {"empty.ts", 0, 0},   {"empty.ts", 7, 7},
  };
  root->add("directory");
  directory.configure(config, clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " stated " + std::to_string(c.stated));
    const PlaylistItem item = directory.file_item("id", files / c.file, c.stated);
    EXPECT_EQ(item.rate, c.rate);
    // Asked with the path the item carries, paced_rate must agree with the item's own rate, or a
    // file would be listed at one rate and sent at another.
    EXPECT_EQ(Directory::paced_rate(item.index_path, c.stated), c.rate);
  }
  // The case of a.ts stated at 1000000 logs this twice, once through file_item and once through
  // paced_rate. With a stated rate of 0 there is nothing to set aside and nothing is logged.
  EXPECT_EQ(log.count("Index gives rate of 3000000 bits/sec - stated rate of 1000000 not used", 3), 2);

  const PlaylistItem a = directory.file_item("id", files / "a.ts");
  EXPECT_EQ(a.str(), "{id|file|" + files / "a.ts" + "|3000000|3750|0|0|-1}");
  EXPECT_EQ(a.index_path, files / "a.ts.hvi2");
  EXPECT_EQ(a.frames_path, files / "a.ts.hvf");

  // Without index files the stated rate is the rate.
  Torvex::XML::Configuration unindexed;
  // The empty suffix turns indexes off, so a.ts gets its stated 5 although a.ts.hvi2 is still
  // there and would give 3000000.
  unindexed.replace_root("sorvend")->add("directory")->add("index")->set_attr("suffix", "");
  Directory plain;
  plain.configure(unindexed, clock);
  const PlaylistItem p = plain.file_item("id", files / "a.ts", 5);
  EXPECT_EQ(p.rate, 5);
  EXPECT_EQ(p.index_path, "");
}

// An index stands to its file by its blocks: without a time it cannot pace
// the file, and one whose offsets lie past the file's end is another
// file's. Only the latter is a fault, named with both files, once however
// often the asset is looked up, and again when the index is written anew;
// the item is made as for a file without an index.
TEST_F(DirectoryTest, AnIndexIsJudgedAgainstItsFile) {
  TestSupport::TempDir files;
  using Index2::Testing::build_index;
  using Index2::Testing::make_block;
  // The length that block offsets are judged against: a block at 2000, exactly the end, still
  // fits, while one at 2001 does not.
  files.write("a.ts", std::string(2000, 'G'));
  const struct Case {
    const char* what;
    std::string index;  // none when empty
    Directory::IndexFit fit;
    const char* why = "";  // in the Error, after both files
  } cases[] = {
      {"no index", "", Directory::IndexFit::NONE},
      {"not an index", "not an index", Directory::IndexFit::NONE},
      {"a header only", build_index(256, {}), Directory::IndexFit::UNTIMED},
      {"no time", build_index(256, {make_block(0, 0, 0, 2), make_block(0, 1000, 0, 0)}), Directory::IndexFit::UNTIMED},
      {"to the file's end", build_index(256, {make_block(0, 0, 0, 2), make_block(0, 2000, 0.01, 1)}),
       Directory::IndexFit::FITS},
      // As a file still being written has.
      {"ending before the file", build_index(256, {make_block(0, 0, 0, 2), make_block(0, 1000, 0.01, 1)}),
       Directory::IndexFit::FITS},
      // Another, longer file's: it starts within this one.
      {"past the end last", build_index(256, {make_block(0, 0, 0, 2), make_block(0, 9000, 0.05, 1)}),
       Directory::IndexFit::BEYOND, "its last block is at offset 9000, past the file's end at 2000"},
      {"past the end from the first", build_index(256, {make_block(0, 2001, 0.01, 1), make_block(0, 3000, 0.02, 1)}),
       Directory::IndexFit::BEYOND, "its first block is at offset 2001, past the file's end at 2000"},
  };
  root->add("directory");
  directory.configure(config, clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((files / "a.ts.hvi2").c_str());
    if (!c.index.empty()) files.write("a.ts.hvi2", c.index);
    log.clear();
    EXPECT_EQ(Directory::index_fit(files / "a.ts", files / "a.ts.hvi2"), c.fit);
    const std::string line =
        "Index file " + files / "a.ts.hvi2" + " does not fit " + files / "a.ts" + ": " + c.why + " - index not used";
    const int named = c.fit == Directory::IndexFit::BEYOND ? 1 : 0;
    EXPECT_EQ(log.count(line, 1), named);
    // The index_fit call above has already reported a bad index, so these three lookups must add
    // no further line.
    for (int lookup = 0; lookup < 3; ++lookup) {
      const PlaylistItem item = directory.file_item("id", files / "a.ts", 7);
      // Only an index past the file's end loses its path. A missing, unreadable or untimed one
      // keeps it in the item.
      EXPECT_EQ(item.index_path.empty(), c.fit == Directory::IndexFit::BEYOND);
      // The rate is checked only here because an index that fits supplies its own: 1000 bytes in
      // 0.01 s, for instance, would give 800000 rather than 7.
      if (c.fit == Directory::IndexFit::BEYOND) {
        EXPECT_EQ(item.rate, 7);
      }
    }
    EXPECT_EQ(log.count(line, 1), named);
    if (c.index.empty()) continue;
    // The same bytes are written under another name and moved over the old index in one step. The
    // content has not changed, but a different file now stands at the path, and that is enough for
    // the fault to be reported a second time.
    ASSERT_EQ(::rename(files.write("new.hvi2", c.index).c_str(), (files / "a.ts.hvi2").c_str()), 0);
    directory.file_item("id", files / "a.ts", 7);
    EXPECT_EQ(log.count(line, 1), 2 * named);
  }
}

}  // namespace
}  // namespace Halvern::Streamer
