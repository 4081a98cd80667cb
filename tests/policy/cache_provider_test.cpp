/*
 * Drives CacheProvider::lookup from request to result: the test bus is given a reply, the provider
 * asks it for an asset, and the test then inspects the request, the variants added to the
 * AssetInfo and the errors logged. The fixture supplies the media root, a temporary directory, and
 * helpers that write an index file or the XML of a reply. A reply's path has to lie under a media
 * root, and its rate yields to that of an index if there is one. The bus must exist when lookup is
 * called.
 */
#include "policy/cache_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log/message.h"
#include "messaging/tessel/message.h"
#include "support/index2_builder.h"
#include "support/log_capture.h"
#include "support/published_bus.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/xml_text.h"

// The cache lookup provider against a scripted cache service on the test bus.
namespace Halvern::Streamer {
namespace {

using TestSupport::BusServer;
using TestSupport::PublishedBus;
using Code = Torvex::SOAP::Fault::Code;

using Torvex::Log::ERROR;
constexpr const char* INFO_REPLY = "halvern.cache.info.response";
constexpr int INDEX_RATE = 1000000;  // what the index written below records

class CacheProviderTest : public ::testing::Test {
protected:
  // Takes the root elements as XML text, so a test can give several roots, a bad one, or none with
  // an empty text.
  std::unique_ptr<CacheProvider> make(const std::string& roots) {
    auto element = TestSupport::parse_xml("<cache id='c'>" + roots + "</cache>");
    return std::make_unique<CacheProvider>(assets.setup(*element));
  }
  std::unique_ptr<CacheProvider> make() { return make("<root path='" + dir.path() + "/'/>"); }

  // Writes only the index, named after the media file with ".hvi2" added; the media file itself is
  // not created. The second block lies 125 bytes and 0.001 seconds after the first, and 125 * 8 /
  // 0.001 = 1000000 bits per second, which is INDEX_RATE.
  void index(const std::string& leaf) {
    using Index2::Testing::make_block;
    dir.write(leaf + ".hvi2",
              Index2::Testing::build_index(256, {make_block(0, 0, 0, 1), make_block(0, 125, 0.001, 1)}));
  }

  // The prefix is both declared and used here, but the file elements passed in bring their own, so
  // the two must agree. The file helper writes "hv", the default.
  static std::string response(const std::string& files, const std::string& prefix = "hv") {
    return "<" + prefix + ":cache-info-response xmlns:" + prefix + "='urn:halvern:sorvend'>" + files + "</" + prefix +
           ":cache-info-response>";
  }
  std::string file(const std::string& attrs) { return "<hv:file " + attrs + "/>"; }

  TestSupport::LogCapture log;
  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
};

TEST_F(CacheProviderTest, TheRequestNamesTheAssetAndTheReplyGivesOneFile) {
  PublishedBus bus;
  bus.answer(
      "halvern.cache.info.request",
      PublishedBus::with(INFO_REPLY, response("<hv:file rate='4000000' path='" + dir / "a.ts" + "' length='1234'/>")));
  auto provider = make();
  EXPECT_TRUE(log.contains("Creating cache lookup directory provider 'c'", Torvex::Log::SUMMARY));

  // The caller's fields and one empty variant are filled in beforehand, to show that lookup
  // appends its playlist at index 1 and leaves the rest alone.
  AssetInfo info;
  info.start_npt = 3;
  info.live = true;
  info.id = "as the caller set it";
  info.variants.resize(1);
  ASSERT_TRUE(provider->lookup("films/a b&c", info));

  Torvex::Tessel::Message request(bus.last_request());
  // The names below are asked for under the prefix "hv", so the request's namespace is tied to
  // that prefix first.
  request.fix_namespace("urn:halvern:sorvend", "hv");
  EXPECT_EQ(request.get_subject(), "halvern.cache.info.request");
  EXPECT_TRUE(request.get_rsvp());
  EXPECT_EQ(request.get_ref(), "");
  EXPECT_EQ(request.get_body().name, "hv:cache-info-request");
  // The space and the ampersand come back unchanged, although an ampersand has to be escaped
  // inside XML.
  EXPECT_EQ(request.get_body().get_child("hv:file").get_attr("name"), "films/a b&c");

  ASSERT_EQ(info.variants.size(), 2u);
  const Playlist& playlist = info.variants[1];
  EXPECT_EQ(playlist.id, "films/a b&c");
  EXPECT_FALSE(playlist.loop);
  EXPECT_FALSE(playlist.live);
  ASSERT_EQ(playlist.items.size(), 1u);
  const PlaylistItem& item = playlist.items[0];
  EXPECT_EQ(item.id, "films/a b&c");
  EXPECT_EQ(item.type, "file");
  EXPECT_EQ(item.path, dir / "a.ts");
  EXPECT_EQ(item.rate, 4000000);
  EXPECT_EQ(item.length, 1234u);
  // The reply gives only rate, path and length. The item's times hold 0, 0 and -1, and the
  // caller's start_npt of 3 is not carried into them.
  EXPECT_EQ(item.start, 0);
  EXPECT_EQ(item.end, 0);
  EXPECT_EQ(item.early_end, -1);
  // The caller's window is not the provider's business.
  EXPECT_EQ(info.start_npt, 3);
  EXPECT_TRUE(info.live);
  EXPECT_EQ(info.id, "as the caller set it");
  EXPECT_TRUE(log.contains("Asset found: rate 4000000 length 1234", Torvex::Log::DETAIL));
}

TEST_F(CacheProviderTest, RepliesAreReadOrRefused) {
  // Only indexed.ts gets an index. The same missing rate therefore succeeds for it with INDEX_RATE
  // and fails for bare.ts, which has no other source for a rate.
  index("indexed.ts");
  const std::string indexed = dir / "indexed.ts";
  const std::string bare = dir / "bare.ts";
  struct Case {
    std::string what;
    // Most rows give a fixed body through PublishedBus::with; the fault and the ok are built from
    // the request they answer.
    PublishedBus::Reply reply;
    int rate;  // 0: the lookup fails
    uint64_t length;
    // Looked at only in rows that fail; the successful rows leave it empty.
    std::string logged;
  } cases[] = {
      {"a rate of 0 comes from the index",
       PublishedBus::with(INFO_REPLY, response(file("rate='0' path='" + indexed + "'"))), INDEX_RATE, 0, ""},
      {"no rate", PublishedBus::with(INFO_REPLY, response(file("path='" + indexed + "' length='9'"))), INDEX_RATE, 9,
       ""},
      {"a rate without digits", PublishedBus::with(INFO_REPLY, response(file("rate='fast' path='" + indexed + "'"))),
       INDEX_RATE, 0, ""},
      {"a negative rate", PublishedBus::with(INFO_REPLY, response(file("rate='-5' path='" + indexed + "'"))),
       INDEX_RATE, 0, ""},
      // The file is paced at its index's rate, so that is the rate admission
      // counts; the reply's rate serves a file without an index.
      {"a rate and an index", PublishedBus::with(INFO_REPLY, response(file("rate='7' path='" + indexed + "'"))),
       INDEX_RATE, 0, ""},
      {"the first of two files",
       PublishedBus::with(INFO_REPLY, response(file("rate='7' path='" + bare + "'") + file("rate='8' path='/x'"))), 7,
       0, ""},
      {"any prefix for the server's namespace",
       PublishedBus::with(INFO_REPLY, "<c:cache-info-response xmlns:c='urn:halvern:sorvend'><c:file rate='5' path='" +
                                          bare + "'/></c:cache-info-response>"),
       5, 0, ""},
      {"no rate and no index", PublishedBus::with(INFO_REPLY, response(file("path='" + bare + "'"))), 0, 0,
       "Asset a returned from cache with no rate and no valid index"},
      {"an empty body", PublishedBus::with(INFO_REPLY, ""), 0, 0, "Asset 'a' not found in cache"},
      {"no file", PublishedBus::with(INFO_REPLY, response("")), 0, 0, "Asset 'a' not found in cache"},
      {"a fault",
       [](Torvex::Tessel::Message& request) { return BusServer::fault_reply(request, Code::CODE_SENDER, "Unknown"); },
       0, 0, "SOAP Fault: Unknown (env:Sender)"},
      {"an ok", [](Torvex::Tessel::Message& request) { return BusServer::ok_reply(request); }, 0, 0,
       "Cache directory lookup - weird response received:"},
      {"a path outside the roots", PublishedBus::with(INFO_REPLY, response(file("rate='5' path='/etc/passwd'"))), 0, 0,
       "Asset a returned from cache with a path outside the media roots: /etc/passwd"},
      {"a path that climbs out",
       PublishedBus::with(INFO_REPLY, response(file("rate='5' path='" + dir / "../x.ts" + "'"))), 0, 0,
       "outside the media roots"},
      {"a relative path", PublishedBus::with(INFO_REPLY, response(file("rate='5' path='a.ts'"))), 0, 0,
       "outside the media roots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each row, so the answer scripted for one row cannot serve the next.
    PublishedBus bus;
    bus.answer("halvern.cache.info.request", c.reply);
    auto provider = make();
    // Cleared after the provider is made, so that an error found below comes from the lookup and
    // not from the set-up.
    log.clear();
    AssetInfo info;
    // The expected rate also carries the expected outcome, since a successful lookup has to yield
    // a rate other than 0.
    EXPECT_EQ(provider->lookup("a", info), c.rate != 0);
    if (c.rate != 0) {
      ASSERT_EQ(info.variants.size(), 1u);
      EXPECT_EQ(info.variants[0].items.at(0).rate, c.rate);
      EXPECT_EQ(info.variants[0].items.at(0).length, c.length);
    } else {
      // A refused reply must not leave a half-filled variant behind for the caller.
      EXPECT_TRUE(info.variants.empty());
      EXPECT_TRUE(log.contains(c.logged, ERROR));
    }
  }
}

TEST_F(CacheProviderTest, AFaultIsAnnouncedThenShown) {
  PublishedBus bus;
  // The reply is a fault with the receiver code, and the lookup has to log a heading of its own as
  // well as the fault's text and code.
  bus.answer("halvern.cache.info.request", [](Torvex::Tessel::Message& request) {
    return BusServer::fault_reply(request, Code::CODE_RECEIVER, "Cache offline");
  });
  auto provider = make();
  AssetInfo info;
  EXPECT_FALSE(provider->lookup("a", info));
  EXPECT_TRUE(log.contains("Cache directory lookup failed:", ERROR));
  EXPECT_TRUE(log.contains("SOAP Fault: Cache offline (env:Receiver)", ERROR));
}

TEST_F(CacheProviderTest, WithoutABusEveryLookupFails) {
  // Made before there is a bus: construction succeeds and the missing interface is reported by the
  // lookup.
  auto provider = make();
  AssetInfo info;
  log.clear();
  EXPECT_FALSE(provider->lookup("a", info));
  EXPECT_TRUE(log.contains("No Tessel interface set up (SOAP controller)", ERROR));

  // The same provider now meets a bus without a host. The lookup still fails, but this time
  // without logging an error.
  PublishedBus no_host(PublishedBus::Kind::NO_HOST);
  log.clear();
  EXPECT_FALSE(provider->lookup("a", info));
  EXPECT_EQ(log.count("", ERROR), 0);

  PublishedBus silent(PublishedBus::Kind::CONNECTED, 0.3);
  // The bus is connected but the server gives no answer, so the lookup has to give up by itself,
  // return false and add no variant.
  silent.server.set_silent(true);
  EXPECT_FALSE(provider->lookup("a", info));
  EXPECT_TRUE(info.variants.empty());
}

TEST_F(CacheProviderTest, WithoutMediaRootsEveryFileIsRefused) {
  PublishedBus bus;
  bus.answer("halvern.cache.info.request",
             PublishedBus::with(INFO_REPLY, response(file("rate='5' path='" + dir / "a.ts" + "'"))));
  // With no roots the provider is still made, and logs an error at that point. Even a path in the
  // temporary directory is then refused, because there is no root it could lie under.
  auto provider = make("");
  EXPECT_TRUE(log.contains("Cache lookup directory provider 'c' has no media roots", ERROR));
  AssetInfo info;
  EXPECT_FALSE(provider->lookup("a", info));

  // The relative root is dropped with an error and the other two stay in force. It is enough that
  // one root holds the path, here the last, which works without the trailing slash that the
  // default make adds.
  auto other = make("<root path='/srv/elsewhere'/><root path='relative'/><root path='" + dir.path() + "'/>");
  EXPECT_TRUE(log.contains("Media root 'relative' is not an absolute path of plain segments - ignored", ERROR));
  EXPECT_TRUE(other->lookup("a", info));
}

}  // namespace
}  // namespace Halvern::Streamer
