/*
 * Runs capture lookups against a bus whose answers the test writes, and checks both the request
 * that went out and the AssetInfo that came back. The fixture fills a temporary directory with
 * media files, and make() names that directory as the media root, so that replies built by
 * response() can point at real files. A test sets the bus answer before its lookup, then reads the
 * outgoing request back through asked(). The fake clock pins the live window, so start and end
 * times can be compared as text.
 */
#include "policy/capture_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/message.h"
#include "foundation/time/stamp.h"
#include "messaging/tessel/message.h"
#include "support/fake_clock.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/published_bus.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/xml_text.h"

// The capture lookup provider against a scripted capture service on the
// test bus.
namespace Halvern::Streamer {
namespace {

using TestSupport::BusServer;
using TestSupport::PublishedBus;
using Torvex::Time::Stamp;

using Torvex::Log::ERROR;
constexpr int DETAIL = Torvex::Log::DETAIL;
constexpr const char* PLAYLIST_ASK = "halvern.capture.playlist.request";
constexpr const char* PLAYLIST_REPLY = "halvern.capture.playlist.response";
constexpr int CAPTURE_INDEX_RATE = 1000000;  // what the index written below records

class CaptureProviderTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* leaf : {"one.ts", "two.ts", "three.ts"}) {
      // 1880 bytes, the length that a later test expects in the playlist item.
      dir.write(leaf, std::string(188 * 10, 'G'));
      index(leaf);
    }
    // Has content but no index, so a lookup naming it fails for the index and not for being empty.
    dir.write("unindexed.ts", std::string(188, 'G'));
  }

  std::unique_ptr<CaptureProvider> make(const std::string& settings = "<asset prefix='cap/'/>") {
    // The temporary directory is always the root, whatever the settings, so replies may name files
    // below it. The provider logs its settings while it is built here, which is why tests
    // interested in a lookup's own lines clear the log afterwards.
    auto element =
        TestSupport::parse_xml("<capture id='k'>" + settings + "<root path='" + dir.path() + "'/></capture>");
    return std::make_unique<CaptureProvider>(assets.setup(*element, clock));
  }

  void index(const std::string& leaf) {
    using Index2::Testing::make_block;
    // The second block lies 125 bytes and 0.001 s after the first: 125 * 8 / 0.001 gives 1000000,
    // which has to stay equal to CAPTURE_INDEX_RATE.
    dir.write(leaf + ".hvi2",
              Index2::Testing::build_index(256, {make_block(0, 0, 0, 1), make_block(0, 125, 0.001, 1)}));
  }

  // A response holding the playlists (each a list of leaves below dir) and
  // what follows them.
  std::string response(const std::vector<std::vector<std::string>>& playlists, const std::string& window = "") {
    // An empty outer list gives a response with no playlist at all, while a list holding one empty
    // list gives one playlist with no files; the provider treats the two differently. The window
    // text is pasted in as it stands, so it must be whole elements using the hv prefix.
    std::string xml = "<hv:capture-playlist-response xmlns:hv='urn:halvern:sorvend'>";
    for (const auto& files : playlists) {
      xml += "<hv:playlist>";
      for (const std::string& leaf : files) xml += "<hv:file path='" + dir / leaf + "'/>";
      xml += "</hv:playlist>";
    }
    return xml + window + "</hv:capture-playlist-response>";
  }

  // The request's children, each as "name=value" of its one attribute.
  static std::vector<std::string> asked(const std::string& text) {
    // Binding the namespace to hv first makes the names compare alike whatever prefix the sender
    // used. The attribute's own name is not checked, and a child without attributes must not
    // occur, since begin() is dereferenced.
    Torvex::Tessel::Message request(text);
    request.fix_namespace("urn:halvern:sorvend", "hv");
    std::vector<std::string> children;
    for (const Torvex::XML::Element* child : request.get_body("hv:capture-playlist-request").children)
      children.push_back(child->name + "=" + child->attrs.begin()->second);
    return children;
  }

  TestSupport::LogCapture log;
  TestSupport::FakeClock clock;  // now is 2023-11-14T22:13:20Z
  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
};

// The prefix is compared exactly: an id that is too short, starts with a space or differs in case
// does not match. The bus has an answer ready, so the empty last request shows that the provider
// never asked.
TEST_F(CaptureProviderTest, IdsOutsideThePrefixAreLeftAloneWithoutAWord) {
  PublishedBus bus;
  bus.answer(PLAYLIST_ASK, PublishedBus::with(PLAYLIST_REPLY, response({{"one.ts"}})));
  auto provider = make();
  EXPECT_TRUE(log.contains("Creating capture lookup directory provider 'k' on prefix 'cap/'", Torvex::Log::SUMMARY));
  EXPECT_TRUE(log.contains("Live delay 30s, limit 15s", DETAIL));
  // Drops the lines from construction, so the empty log below speaks for the lookups alone.
  log.clear();
  for (const char* id : {"vod/film", "cap", " cap/news", "CAP/news"}) {
    AssetInfo info;
    EXPECT_FALSE(provider->lookup(id, info)) << id;
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(bus.last_request(), "");
}

TEST_F(CaptureProviderTest, TheIdBecomesTheRequest) {
  PublishedBus bus;
  bus.answer(PLAYLIST_ASK, PublishedBus::with(PLAYLIST_REPLY, response({{"one.ts"}})));
  auto provider = make();
  // The live window by default: 30 s before now, for 15 s.
  const std::string S = "20231114T221250";
  // From the clock's 22:13:20, 30 s back is 22:12:50, and 15 s on from there is 22:13:05.
  const std::string E = "20231114T221305";
  struct Case {
    std::string id;
    // Compared in order: the channel, then what the id gave, then the start and end filled in from
    // the live window. An end is filled in only if the id gave neither a start nor an end.
    std::vector<std::string> children;
    // True where the id sets no end, duration or event.
    bool live;
    std::string result_id;  // "" for as the caller left it
    std::string line;       // after "Requesting capture playlist for "
  } cases[] = {
      {"cap/news",
       {"hv:channel=news", "hv:start=" + S, "hv:end=" + E},
       true,
       "cap/news/" + S,
       "news, live from " + S + " to " + E},
      {"cap/news/event/E17", {"hv:channel=news", "hv:event=E17"}, false, "", "news, event E17"},
      {"cap/news/from/T1/to/T2",
       {"hv:channel=news", "hv:start=T1", "hv:end=T2"},
       false,
       "cap/news/from/T1/to/T2",
       "news, from T1, to T2"},
      {"cap/news/to/T2",
       {"hv:channel=news", "hv:end=T2", "hv:start=" + S},
       false,
       "cap/news/" + S,
       "news, to T2, live from " + S + " to T2"},
      {"cap/news/for/1h",
       {"hv:channel=news", "hv:duration=1h", "hv:start=" + S, "hv:end=" + E},
       false,
       "cap/news/" + S,
       "news, for 1h, live from " + S + " to " + E},
      // A keyword with nothing after it is a from time; a later value wins.
      {"cap/news/event", {"hv:channel=news", "hv:start=event"}, true, "cap/news/event", "news, from event"},
      {"cap/news/from/A/B", {"hv:channel=news", "hv:start=B"}, true, "cap/news/from/A/B", "news, from B"},
      {"cap/ news / from /T1", {"hv:channel=news", "hv:start=T1"}, true, "cap/ news / from /T1", "news, from T1"},
      {"cap/", {"hv:channel=", "hv:start=" + S, "hv:end=" + E}, true, "cap//" + S, ", live from " + S + " to " + E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    log.clear();
    AssetInfo info;
    // A recognisable id, so that the event case can show it was left untouched.
    info.id = "caller";
    ASSERT_TRUE(provider->lookup(c.id, info));
    EXPECT_EQ(asked(bus.last_request()), c.children);
    EXPECT_EQ(info.live, c.live);
    EXPECT_EQ(info.id, c.result_id.empty() ? "caller" : c.result_id);
    ASSERT_EQ(info.variants.size(), 1u);
    // Holds for the event case too, where both ids are the caller's.
    EXPECT_EQ(info.variants[0].id, info.id);
    EXPECT_EQ(info.variants[0].live, c.live);
    EXPECT_TRUE(log.contains("Requesting capture playlist for " + c.line, DETAIL));
  }

  // The window follows the clock and the settings.
  clock.advance(60);
  // The clock now reads 22:14:20; one minute back gives 22:13:20, and a limit of two minutes ends
  // the window at 22:15:20.
  auto shifted = make("<asset prefix='cap/'/><live delay='1 min' limit='2 min'/>");
  AssetInfo info;
  ASSERT_TRUE(shifted->lookup("cap/news", info));
  EXPECT_EQ(asked(bus.last_request()),
            (std::vector<std::string>{"hv:channel=news", "hv:start=20231114T221320", "hv:end=20231114T221520"}));
}

// A live lookup returns an id with the start time added, and looking up that id must ask from the
// same start. The second request carries no end, because a bare time after the channel counts as a
// from time.
TEST_F(CaptureProviderTest, ALiveWindowIsRefreshedFromItsOwnStart) {
  PublishedBus bus;
  bus.answer(PLAYLIST_ASK, PublishedBus::with(PLAYLIST_REPLY, response({{"one.ts"}})));
  auto provider = make();
  AssetInfo first;
  ASSERT_TRUE(provider->lookup("cap/news", first));
  // Child 1 is the start, and 9 is the length of "hv:start=".
  const std::string start = asked(bus.last_request()).at(1).substr(9);

  AssetInfo refreshed;
  ASSERT_TRUE(provider->lookup(first.variants.at(0).id, refreshed));
  EXPECT_EQ(asked(bus.last_request()), (std::vector<std::string>{"hv:channel=news", "hv:start=" + start}));
  EXPECT_TRUE(refreshed.live);
  EXPECT_EQ(refreshed.id, "cap/news/" + start);
}

TEST_F(CaptureProviderTest, ThePlaylistsAndTheirWindowComeFromTheReply) {
  PublishedBus bus;
  bus.answer(PLAYLIST_ASK,
             PublishedBus::with(PLAYLIST_REPLY, response({{"one.ts", "two.ts"}, {"three.ts"}},
                                                         "<hv:start npt='12.5' time='2009-05-12T12:00:05Z'/>"
                                                         "<hv:end npt='72.5' time='2009-05-12T12:01:05Z'/>")));
  auto provider = make();
  AssetInfo info;
  // An entry already present shows that lookup appends its playlists and does not replace the
  // list.
  info.variants.resize(1);
  info.variants[0].id = "from before";
  ASSERT_TRUE(provider->lookup("cap/news/20090512T120000", info));

  // The earlier entry plus one variant for each of the two playlists in the reply.
  ASSERT_EQ(info.variants.size(), 3u);
  EXPECT_EQ(info.variants[0].id, "from before");
  ASSERT_EQ(info.variants[1].items.size(), 2u);
  ASSERT_EQ(info.variants[2].items.size(), 1u);
  const PlaylistItem& item = info.variants[1].items[1];
  EXPECT_EQ(item.id, dir / "two.ts");
  EXPECT_EQ(item.path, dir / "two.ts");
  EXPECT_EQ(item.type, "file");
  EXPECT_EQ(item.rate, CAPTURE_INDEX_RATE);
  EXPECT_EQ(item.length, 188u * 10);
  EXPECT_EQ(item.early_end, -1);
  EXPECT_EQ(info.variants[2].items[0].path, dir / "three.ts");
  EXPECT_EQ(info.start_npt, 12.5);
  EXPECT_EQ(info.end_npt, 72.5);
  EXPECT_EQ(info.start_time, Stamp(std::string("2009-05-12T12:00:05Z")));
  EXPECT_EQ(info.end_time, Stamp(std::string("2009-05-12T12:01:05Z")));
  // The id asks for 12:00:00 and the reply starts at 12:00:05, so 5 seconds are missing.
  EXPECT_EQ(info.missing_before, 5);
  EXPECT_EQ(info.id, "cap/news/20090512T120000");
  EXPECT_TRUE(info.live);
  EXPECT_TRUE(log.contains("Capture lookup returned playlist of 2 files, start NPT 12.5 end NPT 72.5", DETAIL));
  EXPECT_TRUE(log.contains("Start time 2009-05-12T12:00:05Z", DETAIL));
  EXPECT_TRUE(log.contains("Missing time before playlist: 5s", DETAIL));
}

// The missing time is never negative: a reply starting at 11:59:00 for a request from 12:00:00
// gives 0, not -60. It is also 0 when either of the two times is absent or cannot be read as a
// time.
TEST_F(CaptureProviderTest, AWindowTheReplyDoesNotGiveStaysEmpty) {
  struct Case {
    std::string what;
    std::string id;
    std::string window;
    double missing;
  } cases[] = {
      {"no start or end", "cap/news/20090512T120000", "", 0},
      {"a start before the asked time", "cap/news/20090512T120000", "<hv:start time='2009-05-12T11:59:00Z'/>", 0},
      {"a from time that is no time", "cap/news/yesterday", "<hv:start time='2009-05-12T12:00:05Z'/>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PublishedBus bus;
    bus.answer(PLAYLIST_ASK, PublishedBus::with(PLAYLIST_REPLY, response({{"one.ts"}}, c.window)));
    auto provider = make();
    AssetInfo info;
    ASSERT_TRUE(provider->lookup(c.id, info));
    EXPECT_EQ(info.missing_before, c.missing);
    if (c.window.empty()) {
      EXPECT_EQ(info.start_npt, 0);
      EXPECT_FALSE(info.start_time.valid());
      EXPECT_FALSE(info.end_time.valid());
    }
  }
}

// The info is written only once the whole reply has passed. In the first case a good playlist
// comes before the bad one, and still no variant is left behind.
TEST_F(CaptureProviderTest, AnyBadFileFailsTheWholeLookupAndLeavesTheInfoAlone) {
  struct Case {
    std::string what;
    // For the file outside the roots, the path climbs out of the directory and back in, as in
    // /tmp/t/../t/one.ts. It names a file that exists, so the refusal comes from how the path is
    // written.
    PublishedBus::Reply reply;
    std::string logged;
  } cases[] = {
      {"a missing file in the second playlist", PublishedBus::with(PLAYLIST_REPLY, response({{"one.ts"}, {"gone.ts"}})),
       "File " + dir / "gone.ts" + " returned from capture lookup is non-existent or empty"},
      {"a file without an index", PublishedBus::with(PLAYLIST_REPLY, response({{"unindexed.ts"}})),
       "File " + dir / "unindexed.ts" + " returned from capture lookup with no valid index"},
      {"a file outside the roots",
       PublishedBus::with(PLAYLIST_REPLY,
                          response({{"../" + dir.path().substr(dir.path().rfind('/') + 1) + "/one.ts"}})),
       "returned from capture lookup is outside the media roots"},
      {"no playlist", PublishedBus::with(PLAYLIST_REPLY, response({})), "Asset 'cap/news' not found in capture"},
      {"no response element", PublishedBus::with(PLAYLIST_REPLY, "<hv:other xmlns:hv='urn:halvern:sorvend'/>"),
       "Asset 'cap/news' not found in capture"},
      {"an ok", [](Torvex::Tessel::Message& request) { return BusServer::ok_reply(request); },
       "Capture playlist lookup - weird response received:"},
      {"a fault",
       [](Torvex::Tessel::Message& request) {
         // The sender code shows up in the log line as env:Sender.
         return BusServer::fault_reply(request, Torvex::SOAP::Fault::Code::CODE_SENDER, "No such channel");
       },
       "SOAP Fault: No such channel (env:Sender)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PublishedBus bus;
    bus.answer(PLAYLIST_ASK, c.reply);
    auto provider = make();
    log.clear();
    AssetInfo info;
    info.id = "mine";
    // Values other than the defaults, so that any write by a failed lookup would show.
    info.start_npt = 7;
    EXPECT_FALSE(provider->lookup("cap/news", info));
    EXPECT_TRUE(log.contains(c.logged, ERROR));
    EXPECT_TRUE(info.variants.empty());
    EXPECT_EQ(info.id, "mine");
    EXPECT_EQ(info.start_npt, 7);
    EXPECT_FALSE(info.live);
  }

  // An empty playlist is found all the same.
  PublishedBus bus;
  // One playlist with no files, unlike the case above with no playlist, which counts as not found.
  bus.answer(PLAYLIST_ASK, PublishedBus::with(PLAYLIST_REPLY, response({{}})));
  AssetInfo info;
  EXPECT_TRUE(make()->lookup("cap/news", info));
  ASSERT_EQ(info.variants.size(), 1u);
  EXPECT_TRUE(info.variants[0].items.empty());
}

// Having no bus at all is an error and nothing is requested; a bus without a host gets as far as
// the request line, then fails with nothing logged at ERROR.
TEST_F(CaptureProviderTest, WithoutABusEveryLookupFails) {
  auto provider = make();
  AssetInfo info;
  log.clear();
  EXPECT_FALSE(provider->lookup("cap/news", info));
  EXPECT_TRUE(log.contains("No Tessel interface set up (SOAP controller)", ERROR));
  EXPECT_FALSE(log.contains("Requesting capture playlist"));

  // The provider was built before this bus existed and still reaches it, so the bus is looked for
  // at each lookup and not kept from construction.
  PublishedBus no_host(PublishedBus::Kind::NO_HOST);
  log.clear();
  EXPECT_FALSE(provider->lookup("cap/news", info));
  EXPECT_TRUE(log.contains("Requesting capture playlist for news", DETAIL));
  EXPECT_EQ(log.count("", ERROR), 0);
}

// An absent attribute takes its default, 30 s of delay or 15 s of limit, but an empty limit means
// 0. The values are read from the lines logged during construction, so no lookup is needed.
TEST_F(CaptureProviderTest, SettingsHaveTheirDefaults) {
  struct Case {
    std::string settings;
    std::string logged;
  } cases[] = {
      {"", "Creating capture lookup directory provider 'k' on prefix ''"},
      {"<asset/>", "on prefix ''"},
      {"<live delay='2 min' limit=''/>", "Live delay 120s, limit 0s"},
      {"<live limit='1:00:00'/>", "Live delay 30s, limit 3600s"},
  };
  for (const Case& c : cases) {
    log.clear();
    make(c.settings);
    EXPECT_TRUE(log.contains(c.logged)) << c.settings;
  }
}

}  // namespace
}  // namespace Halvern::Streamer
