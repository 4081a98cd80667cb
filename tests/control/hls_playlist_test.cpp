// HLS playlists: sessions made and reloaded, variant and media playlists,
// their arithmetic and the key line.
#include <gtest/gtest.h>

#include "control/hls_fixture.h"
#include "net/ssl_openssl/context.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#include <unistd.h>

#include <set>

using namespace HLSTest;
using TestSupport::LogCapture;

namespace {

// Tests the playlists a controller writes by comparing their text, cookies, status codes and log
// lines with expected ones. A test fills the fixture's asset directory, starts the controller with
// a piece of XML configuration and asks for playlists; passing a session id makes the request a
// reload, while 0 asks without a session. The id travels in the Set-Cookie header, from which the
// tests read it back before reloading. Time is the fixture's clock, advanced by hand, so a live
// asset's sequence can be checked without waiting. Unless a test configures otherwise, segments
// have a target of 5 s, on which the expected entries rest.
class HLSPlaylist : public HLSFixture {};

TEST_F(HLSPlaylist, AFirstRequestForAnAssetWithVariantsGetsACookieAndTheVariantPlaylist) {
  start("<playlist prefix=\"/p\"/>");
  // Variant -1 names no variant, so an asset with several answers with the list of variants
  // instead of segments. The licence has a space and an ampersand because it must be carried into
  // each variant's URL as one query value: "a b&c" becomes "a+b%26c", where a bare ampersand would
  // begin another parameter.
  auto response = playlist("multi", -1, 0, "a b&c");
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/vnd.apple.mpegurl");
  const std::string cookie = response.headers.get("Set-Cookie");
  const std::uint64_t session = cookie_session(cookie);
  EXPECT_NE(session, 0u);
  EXPECT_EQ(cookie, "session=" + Torvex::Text::i64tox(session) + "; path=/; HttpOnly");
  EXPECT_EQ(response.body,
            "#EXTM3U\n#EXT-X-VERSION:1\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=1000000\n/p/multi?variant=0&licence=a+b%26c\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000000\n/p/multi?variant=1&licence=a+b%26c\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=3000000\n/p/multi?variant=2&licence=a+b%26c\n");
}

// Which session a request gets depends on asset and variant together with the cookie. The reload
// names the same pair and gets the same body with no new cookie; asking for variant 0 with the
// cookie of a session made for no variant gets a new id.
TEST_F(HLSPlaylist, AReloadKeepsItsSessionWhileAnotherAssetOrVariantMakesANewOne) {
  start();
  auto first = playlist("multi");
  const std::uint64_t session = cookie_session(first.headers.get("Set-Cookie"));
  access.assets.erase("multi");  // a reload asks the directory nothing
  LogCapture log;
  auto again = playlist("multi", -1, session);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.headers.get("Set-Cookie"), "");
  EXPECT_TRUE(log.contains("HLS session " + Torvex::Text::i64tox(session) + " reloading"));

  // The new session has to look the asset up, so the entry erased above must be back first.
  access.assets["multi"] = asset_of({variant(60), variant(60)});
  auto other_variant = playlist("multi", 0, session);
  const std::uint64_t made = cookie_session(other_variant.headers.get("Set-Cookie"));
  EXPECT_NE(made, 0u);
  EXPECT_NE(made, session);
  // The request for another variant leaves the earlier session in place, so both are counted.
  EXPECT_EQ(controller->session_count(), 2u);
  EXPECT_TRUE(controller->has_session(session));
}

TEST_F(HLSPlaylist, SessionIdsAreRandomBearerTokensAndSecureUnderTLS) {
  start();
  std::set<std::uint64_t> ids;
  // Ids must differ from one another and from 0, since 0 stands for no session in these requests.
  for (int i = 0; i < 50; ++i) ids.insert(new_session());
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.count(0), 0u);

  const auto& pki = TestSupport::TestPKI::get();
  Torvex::SSL_OpenSSL::Context context;
  ASSERT_TRUE(context.use_private_key(pki.text("server.key"), ""));
  ASSERT_TRUE(context.use_certificate(pki.text("server.pem")));
  auto tls_config =
      TestSupport::parse_xml("<hls><server address=\"127.0.0.1\" port=\"" +
                             std::to_string(TestSupport::free_port(SOCK_STREAM)) + "\"/><ssl enabled=\"1\"/></hls>");
  // A second controller is built directly, beside the fixture's, and its playlist is written
  // without a connection. The Secure attribute thus follows from the controller's TLS set-up, and
  // no handshake is needed to see it.
  HLSController tls(*tls_config, access, &context, clock);
  Torvex::Web::HTTPMessage response;
  tls.write_playlist(0, "movie", -1, "", client_details, response);
  const std::string cookie = response.headers.get("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
}

// The duration is cut into entries of 5 s, with the remainder as a last, shorter one: 12.3 s gives
// 5, 5 and 2.3. An exact multiple leaves no empty entry behind, so 10 s gives two, and 0 s gives
// none but still the end line. A fractional duration raises the version to 3, because version 1 of
// the format knows whole seconds only.
TEST_F(HLSPlaylist, MediaPlaylistEntriesFollowTheDurationAndTheTargetDuration) {
  start();
  struct Case {
    const char* name;
    AssetInfo info;
    const char* entries;  // after the version line
    int version;          // 3 once an entry's duration has a fraction
  };
  // Here the variant is live, not the asset. Its last 2.3 s are left out, since that segment may
  // still grow, and the missing end line tells players to reload.
  AssetInfo live_playlist = asset_of({variant(12.3)});
  live_playlist.variants[0].live = true;
  AssetInfo with_end = asset_of({variant(60)});
  // The end NPT cuts the 60 s short: 7 s make one entry of 5 and one of 2.
  with_end.end_npt = 7;
  AssetInfo late_start = asset_of({variant(20)});
  late_start.start_npt = 7.9;  // cut at 5: 15 s left
  AssetInfo resolved = asset_of({variant(3)});
  // Segment URLs are built from the id the directory gives back, not from the name asked for,
  // which stays "a".
  resolved.id = "store/movie-1";
  AssetInfo dated = asset_of({variant(3)});
  dated.start_time = Torvex::Time::Stamp(std::string("2024-01-02T03:04:05Z"));
  // A file of 30 s whose asset ends at 10 s, and one of 30.023 s.
  AssetInfo configured_end = asset_of({variant(30)});
  configured_end.variants[0].items[0].end = 10;
  Playlist odd;
  Halvern::Streamer::PlaylistItem item;
  item.rate = 524000;
  item.length = 30 * 524000 / 8 + 1504;
  // The duration comes from bytes and rate: 1504 bytes are 12032 bits, which at 524000 bits/s last
  // 0.02296 s, listed as 0.023. Even so small a rest gets its own entry, the seventh.
  odd.items.push_back(item);
  const Case cases[] = {
      {"12.3 s", asset_of({variant(12.3)}),
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:5, none\n/a.ts?seq=1\n#EXTINF:2.3, none\n"
       "/a.ts?seq=2\n#EXT-X-ENDLIST\n",
       3},
      {"10 s", asset_of({variant(10)}),
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:5, none\n/a.ts?seq=1\n#EXT-X-ENDLIST\n", 1},
      {"30 s and 1504 bytes", asset_of({odd}),
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:5, none\n/a.ts?seq=1\n#EXTINF:5, none\n"
       "/a.ts?seq=2\n#EXTINF:5, none\n/a.ts?seq=3\n#EXTINF:5, none\n/a.ts?seq=4\n#EXTINF:5, none\n/a.ts?seq=5\n"
       "#EXTINF:0.023, none\n/a.ts?seq=6\n#EXT-X-ENDLIST\n",
       3},
      {"0 s", asset_of({variant(0)}), "#EXT-X-TARGETDURATION:5\n#EXT-X-ENDLIST\n", 1},
      {"live playlist rounds down, no end", live_playlist,
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:5, none\n/a.ts?seq=1\n", 1},
      {"end NPT", with_end,
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:2, none\n/a.ts?seq=1\n#EXT-X-ENDLIST\n", 1},
      {"configured end inside the file", configured_end,
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:5, none\n/a.ts?seq=1\n#EXT-X-ENDLIST\n", 1},
      {"start NPT", late_start,
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5, none\n/a.ts?seq=0\n#EXTINF:5, none\n/a.ts?seq=1\n#EXTINF:5, none\n"
       "/a.ts?seq=2\n#EXT-X-ENDLIST\n",
       1},
      {"resolved id", resolved, "#EXT-X-TARGETDURATION:5\n#EXTINF:3, none\n/store/movie-1.ts?seq=0\n#EXT-X-ENDLIST\n",
       1},
      {"start time", dated,
       "#EXT-X-TARGETDURATION:5\n#EXT-X-PROGRAM-DATE-TIME:2024-01-02T03:04:05Z\n#EXTINF:3, none\n/a.ts?seq=0\n"
       "#EXT-X-ENDLIST\n",
       1},
  };
  // These requests carry no session, so the asset is looked up anew and replacing "a" is enough to
  // change the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access.assets["a"] = c.info;
    EXPECT_EQ(playlist("a").body, "#EXTM3U\n#EXT-X-VERSION:" + std::to_string(c.version) + "\n" + c.entries);
  }
  // An id with the segment extension keeps its URL.
  access.assets["b.ts"] = asset_of({variant(5)});
  // The extension is not added twice: the URL is /b.ts, not /b.ts.ts.
  EXPECT_NE(playlist("b.ts").body.find("\n/b.ts?seq=0\n"), std::string::npos);
}

// The bound is inclusive: 15 s make exactly 3 entries and are answered, while 15.1 s need a fourth
// for the last 0.1 s and are refused whole, not cut to the bound.
TEST_F(HLSPlaylist, APlaylistLongerThanItsBoundIsRefused) {
  start("<playlist max-entries=\"3\"/>");
  access.assets["three"] = asset_of({variant(15)});
  access.assets["four"] = asset_of({variant(15.1)});
  // A live window of about 30 years, as a wrong capture window gives.
  AssetInfo window = asset_of({variant(60)});
  // Cut into 5 s entries, this end would make about 200 million lines.
  window.end_npt = 1e9 - 1;
  access.assets["window"] = window;
  LogCapture log;
  EXPECT_EQ(playlist("three").code, 200);
  for (const char* asset : {"four", "window"}) {
    SCOPED_TRACE(asset);
    const auto refused = playlist(asset);
    EXPECT_EQ(refused.code, 500);
    EXPECT_TRUE(refused.body.empty());
  }
  EXPECT_TRUE(
      log.contains("HLS playlist of four would list 4 segments, more than 3 (playlist/@max-entries) - refused"));
}

TEST_F(HLSPlaylist, SegmentUrlsNameTheirVariantOnlyBeyondTheFirst) {
  // With a target of 10 s, 15 s make two segments, so seq runs from 0 to 1.
  start("<target duration=\"10\"/><chunk prefix=\"/c\"/>");
  access.assets["multi"] = asset_of({variant(15), variant(15), variant(15)});
  struct Case {
    int variant;
    const char* urls;
  };
  const Case cases[] = {{0, "/c/multi.ts?seq=0\n/c/multi.ts?seq=1\n"},
                        {2, "/c/multi.ts?seq=0&variant=2\n/c/multi.ts?seq=1&variant=2\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::string body = playlist("multi", c.variant).body;
    std::string urls;
    // Collects the lines that start with the chunk prefix, newline included, so that the
    // comparison covers the URLs and their order but not the tags between them.
    for (std::size_t at = body.find("/c/"); at != std::string::npos; at = body.find("/c/", at + 1))
      urls += body.substr(at, body.find('\n', at) + 1 - at);
    EXPECT_EQ(urls, c.urls);
    EXPECT_NE(body.find("#EXT-X-TARGETDURATION:10\n"), std::string::npos);
  }
}

TEST_F(HLSPlaylist, ALiveAssetsSequenceAdvancesWithTheSessionsAge) {
  start();
  AssetInfo live = asset_of({variant(60)});
  live.live = true;
  access.assets["live"] = live;
  // The session's age counts from here, so the clock must not move between this and the loop.
  const std::uint64_t session = new_session("live");
  struct Case {
    double age;
    int first;
  };
  double aged = 0;
  // The first two ages lie on either side of the step from 0 to 1, 0.02 s apart. By 30 s the
  // sequence stands at 5, not 6: the playlist stays behind the session's age.
  for (const Case c : {Case{7.74, 0}, Case{7.76, 1}, Case{30, 5}}) {
    SCOPED_TRACE(c.age);
    // The clock moves by differences while the cases give total ages: the steps are 7.74, 0.02 and
    // 22.24 s.
    clock.advance(c.age - aged);
    aged = c.age;
    const std::string body = playlist("live", -1, session).body;
    const std::string sequence = "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(c.first) + "\n";
    // While the first segment is still 0 the sequence line must be absent, as players take 0 when
    // there is none.
    EXPECT_EQ(body.find(sequence) != std::string::npos, c.first != 0) << body;
    EXPECT_NE(body.find("#EXTINF:5, none\n/live.ts?seq=" + std::to_string(c.first) + "\n"), std::string::npos) << body;
  }
}

TEST_F(HLSPlaylist, TheKeyLineCarriesTheLicenceEncodedAndTheLogNever) {
  struct Case {
    const char* config;
    const char* licence;
    const char* key;  // "" for none
  };
  // An empty licence yields no key line unless force="yes" is set. The semicolon after a
  // placeholder ends its name and does not reach the URL. Quotes in the licence must be encoded,
  // as a bare one would end the quoted URI attribute early.
  const Case cases[] = {
      {"", "x", ""},
      {"<encryption type=\"AES-128\"><url template=\"https://k/$ASSET;?l=$LICENCE\"/></encryption>", "", ""},
      {"<encryption type=\"AES-128\"><url template=\"https://k/$ASSET;?l=$LICENCE\"/></encryption>", "top \"secret\"",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/movie?l=top%20%22secret%22\"\n"},
      {"<encryption type=\"AES-128\" force=\"yes\"><url template=\"https://k/$ASSET;?l=$LICENCE\"/></encryption>", "",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/movie?l=\"\n"},
      {"<encryption type=\"AES-128\" force=\"1\"><url template=\"https://k/$ASSET\"/></encryption>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    start(c.config);
    LogCapture log;
    const std::string body = playlist("movie", -1, 0, c.licence).body;
    const std::size_t at = body.find("#EXT-X-KEY");
    EXPECT_EQ(at == std::string::npos ? "" : body.substr(at, body.find('\n', at) + 1 - at), c.key);
    // An empty licence leaves nothing to look for. The capture began after the start, so it covers
    // the playlist request.
    if (*c.licence) {
      EXPECT_FALSE(log.contains("secret"));
    }
    controller.reset();
  }
}

TEST_F(HLSPlaylist, MissingAssetsAndVariantsAre404) {
  start();
  LogCapture log;
  auto unknown = playlist("nothing");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.reason, "Not found");
  // Even the 404 for an unknown asset carries a session cookie.
  EXPECT_NE(cookie_session(unknown.headers.get("Set-Cookie")), 0u);

  auto missing_variant = playlist("multi", 3);
  EXPECT_EQ(missing_variant.code, 404);
  // Variants are numbered from 0, so 3 is the first number past the three that exist.
  EXPECT_TRUE(log.contains("Variant #3 not available - only 3 exist", 1));
  EXPECT_TRUE(controller->has_session(cookie_session(missing_variant.headers.get("Set-Cookie"))));

  // An asset that is listed but has no variants is answered like an unknown one.
  access.assets["empty"] = AssetInfo{};
  EXPECT_EQ(playlist("empty").code, 404);
  EXPECT_TRUE(playlist("multi", 2).body.find("#EXT-X-TARGETDURATION") != std::string::npos);
}

// A listed asset whose file has gone is answered as an unknown one, 404,
// with an Error line that names the file, and no session is made for it:
// its variant playlist when any variant's file has gone, a variant's
// playlist and segments (asked with GET or HEAD) when one of that
// variant's files has. A session made while the file was there finds it
// gone at its next reload.
TEST_F(HLSPlaylist, AnAssetWhoseFileHasGoneIs404AndTheLineNamesIt) {
  TestSupport::TempDir dir;
  const std::string gone = dir / "gone.ts";
  Playlist present = variant(60);
  // One byte will do: the playlist takes its duration from the item, and what counts here is that
  // the file exists.
  present.items[0].path = dir.write("here.ts", "x");
  Playlist absent = variant(60);
  absent.items[0].path = gone;
  access.assets["mixed"] = asset_of({present, absent});
  start();
  LogCapture log;
  const std::string named = "HLS asset mixed has no file " + gone + ": No such file or directory";
  struct Case {
    int variant;
    int code;
  } cases[] = {{-1, 404}, {0, 200}, {1, 404}};
  // No variant (-1) needs the files of both, so the absent one refuses it; variant 0 needs just
  // its own and is answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    log.clear();
    const auto response = playlist("mixed", c.variant);
    EXPECT_EQ(response.code, c.code);
    // A refusal here must leave no session behind, unlike the 404 for a variant number out of
    // range, which keeps one.
    EXPECT_EQ(controller->has_session(cookie_session(response.headers.get("Set-Cookie"))), c.code == 200);
    EXPECT_EQ(log.count(named, Torvex::Log::ERROR), c.code == 404 ? 1 : 0);
  }
  // A segment of no variant plays the first; a GET that is answered 200
  // would start a stream.
  const struct {
    const char* request;
    int code;
  } segments[] = {{"GET /mixed?seq=0&variant=1", 404},
                  {"HEAD /mixed?seq=0&variant=1", 404},
                  {"HEAD /mixed?seq=0&variant=0", 200},
                  {"HEAD /mixed?seq=0", 200}};
  for (const auto& c : segments) {
    SCOPED_TRACE(c.request);
    // Each on a connection of its own, which says a line once.
    RawClient client(port());
    log.clear();
    EXPECT_EQ(request_head(client, std::string(c.request) + " HTTP/1.1\r\n\r\n").code, c.code);
    // The 404 to a GET has a chunked body, and reading nothing but the closing chunk shows that it
    // is empty. A HEAD has no body, so there would be nothing to read.
    if (c.request[0] == 'G') {
      EXPECT_EQ(read_through(client, "0\r\n\r\n"), "0\r\n\r\n");
    }
    EXPECT_EQ(log.count(named, Torvex::Log::ERROR), c.code == 404 ? 1 : 0);
  }
  EXPECT_EQ(starts(), 0u);

  const std::string later = dir.write("later.ts", "x");
  Playlist removed = variant(60);
  removed.items[0].path = later;
  access.assets["later"] = asset_of({removed});
  // The session must be made before the file is removed, or its first request would be refused.
  const std::uint64_t session = new_session("later");
  ASSERT_EQ(::unlink(later.c_str()), 0);
  log.clear();
  EXPECT_EQ(playlist("later", -1, session).code, 404);
  EXPECT_TRUE(log.contains("HLS asset later has no file " + later, Torvex::Log::ERROR));
  // The failed reload does not end the session.
  EXPECT_TRUE(controller->has_session(session));
}

}  // namespace
