// The HTTP and HTTP Live Streaming front ends as clients see them: sorvend as
// a real process, curl, ffprobe and ffmpeg as clients, and a raw socket for
// what curl hides.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control/http_fixture.h"
#include "core/xml_namespace.h"
#include "support/command.h"
#include "support/curl.h"
#include "support/ffprobe.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/test_pki.h"
#include "support/wait.h"

using namespace HTTPTest;
using TestSupport::CurlReply;
using TestSupport::SorvendProcess;
using TestSupport::wait_until;

namespace {

// The length that SetUp gives ffmpeg with -t 4. Change both together: the duration checks compare
// with this value, and EachSegmentStartsOnAnAccessPoint expects four one-second segments.
constexpr double sample_seconds = 4.0;
// A time stamp marks the start of a frame, so the time that a run of frames fills is last minus
// first plus one frame: 25 frames span 0.96 s between stamps and 0.96 + 0.04 = 1 s on screen.
constexpr double frame_seconds = 1.0 / 25;

// Binary mode, since the results are compared byte for byte. A file that can't be opened gives an
// empty string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The data of a chunked body, checking its framing on the way: every chunk
// is "<hex length>\r\n<data>\r\n" and the body ends with the last chunk and
// an empty trailer. Fails the running test on anything else.
std::string dechunk(const std::string& raw) {
  std::string data;
  std::size_t at = 0;
  // At the top of each round `at` is the first byte of a size line. For "5\r\nhello\r\n0\r\n\r\n"
  // the first round has line_end 1, moves `at` to 3, takes bytes 3 to 7 and leaves `at` at 10; the
  // second reads size 0, moves to 13 and finds the closing "\r\n" there.
  for (;;) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) {
      ADD_FAILURE() << "chunk size line cut short at " << at;
      return data;
    }
    const std::string size_text = raw.substr(at, line_end - at);
    // Stricter than std::stoul, which would throw on an empty text and accept a leading blank, a
    // sign or trailing rubbish. Lower-case digits and chunk extensions count as failures too.
    if (size_text.empty() || size_text.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
      ADD_FAILURE() << "bad chunk size '" << size_text << "' at " << at;
      return data;
    }
    const std::size_t size = std::stoul(size_text, nullptr, 16);
    at = line_end + 2;
    if (size == 0) {
      // The comparison takes everything that is left, so bytes after the empty trailer fail as
      // well. Being an EXPECT, it still lets the collected data go back to the caller.
      EXPECT_EQ(raw.substr(at), "\r\n") << "no empty trailer after the last chunk";
      return data;
    }
    // The length is tested first because compare() throws when its start lies beyond the end of
    // the string. The 2 is the CRLF that closes the data and is not counted in the chunk size.
    if (raw.size() < at + size + 2 || raw.compare(at + size, 2, "\r\n") != 0) {
      ADD_FAILURE() << "chunk of " << size << " bytes at " << at << " not closed by CRLF";
      return data;
    }
    data.append(raw, at, size);
    at += size + 2;
  }
}

// SetUp makes the media, the asset directory and the port numbers but runs no server. Each test
// calls start() itself, since tests differ in the attributes, the TLS context and the scheme they
// need.
class HTTPSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    // A GOP of exactly one second, so that one-second segments can start
    // and end on access points; indexed, so that seeks find them.
    media = server.dir() / "gop.ts";
    std::string out;
    // At 25 frames a second, -g 25 puts an access point at every full second. The fixed mux rate
    // is the rate that directory.xml states for the assets, so both come from sample_mux_rate.
    ASSERT_EQ(
        TestSupport::run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 4 "
                                 "-c:v mpeg2video -g 25 -b:v 400k -maxrate 400k -bufsize 200k -muxrate " +
                                     std::to_string(TestSupport::sample_mux_rate) + " -f mpegts '" + media + "'",
                                 out),
        0)
        << out;
    // The index is made before the server runs. It is made for gop.ts alone, which is how slow.ts,
    // written below under another name, comes to have none.
    ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer '" + media + "'", out), 0) << out;
    // "clip.ts" too, an id whose segment URLs stay as they are, and
    // "first2", the same file with an end at 2 s.
    const std::string rate = std::to_string(TestSupport::sample_mux_rate);
    // "slow", the same data without an index at a twentieth of its rate: a
    // stream that is still playing whenever a busy machine gets round to it.
    const std::string slow = server.dir().write("slow.ts", read_file(media));
    // Four entries over two files: three ids share gop.ts, so tests can vary the id or the end
    // without other data. At a twentieth of the rate, the 4 s of "slow" take about 80 s to play.
    server.dir().write("directory.xml", "<directory><assets><asset id=\"sample\" file=\"" + media + "\" rate=\"" +
                                            rate + "\"/><asset id=\"clip.ts\" file=\"" + media + "\" rate=\"" + rate +
                                            "\"/><asset id=\"first2\" file=\"" + media + "\" rate=\"" + rate +
                                            "\" end=\"2\"/><asset id=\"slow\" file=\"" + slow + "\" rate=\"" +
                                            std::to_string(TestSupport::sample_mux_rate / 20) +
                                            "\"/></assets></directory>\n");
    // The numbers are needed before the server exists, because start() writes them into its
    // configuration as well as into the URLs that the clients use.
    http_port = TestSupport::free_port(SOCK_STREAM);
    hls_port = TestSupport::free_port(SOCK_STREAM);
    soap_port = TestSupport::free_port(SOCK_STREAM);
  }

  void TearDown() override {
    // The log is printed for failed tests only, and just its last 8000 bytes: a log of 10000
    // starts at 2000. The test of the size keeps the unsigned subtraction from wrapping round for
    // a shorter log.
    if (HasFailure()) {
      std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
    }
  }

  // The first argument is pasted into the HTTP controller's <server> element and `top` goes in
  // front of the other sections. A scheme of "https" adds <ssl enabled="yes"/> to that controller,
  // but the context has to come in `top`. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
  // because a failed ASSERT in here only leaves this method.
  void start(const std::string& http_server_attributes = "", const std::string& top = "",
             const std::string& scheme = "http") {
    // Both media controllers name the output "chunked" by its id, so the filter declared there
    // frames the bodies of both. The target duration of 1 matches the GOP length of the media,
    // which gives four segments for 4 s. The SOAP part serves the two messages that the tests
    // send.
    const std::string body =
        top +
        "  <streams><keepalive timeout=\"5\"/></streams>\n"
        "  <groups><group><threads min=\"1\" max=\"4\"/><buffer size=\"65536\"/></group></groups>\n"
        "  <inputs><file><direct read=\"no\"/></file></inputs>\n"
        "  <outputs><tcp id=\"chunked\"><filters><http-chunked/></filters></tcp></outputs>\n"
        "  <directory><config-files><search directory=\"" +
        server.dir() / "" +
        "\" pattern=\"directory.xml\"/></config-files></directory>\n"
        "  <controllers>\n"
        "    <http><server address=\"127.0.0.1\" port=\"" +
        std::to_string(http_port) + "\" timeout=\"5\" " + http_server_attributes + "/><stream output=\"chunked\"/>" +
        (scheme == "https" ? "<ssl enabled=\"yes\"/>" : "") +
        "</http>\n"
        "    <hls><server address=\"127.0.0.1\" port=\"" +
        std::to_string(hls_port) +
        "\" timeout=\"5\"/><stream output=\"chunked\"/><target duration=\"1\"/><reap time=\"5\"/></hls>\n"
        "    <soap><http><server port=\"" +
        std::to_string(soap_port) +
        "\"/></http><messages><server-status><soap url=\"/soap/server-status\"/></server-status>"
        "<stream-stop><soap url=\"/soap/stream-stop\"/></stream-stop></messages></soap>\n"
        "  </controllers>\n";
    server.start(SorvendProcess::foreground_config(body));
    http_url = scheme + "://127.0.0.1:" + std::to_string(http_port) + "/sample";
    // Plain HTTP whatever the scheme, since <ssl> is added to the HTTP controller alone. That lets
    // the wait below work in the TLS tests too, even where the HTTP port serves nothing.
    hls_url = "http://127.0.0.1:" + std::to_string(hls_port) + "/sample";
    // The directory is read just before the main loop: a playlist answers
    // only then.
    ASSERT_TRUE(wait_until([&] { return TestSupport::curl(hls_url).code == 200; }, 30)) << server.log();
  }

  // `document` names both the request element and the path: "stream-stop" becomes
  // <op:stream-stop-request .../> sent to /soap/stream-stop. A new message also needs an entry in
  // the <messages> that start() writes. `attributes` goes in unescaped, so values must be fit for
  // XML.
  CurlReply soap(const std::string& document, const std::string& attributes = "") {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<s:Body><op:" +
        document + "-request xmlns:op=\"" + std::string(Halvern::Streamer::XML_NAMESPACE) + "\" " + attributes +
        "/></s:Body></s:Envelope>";
    return TestSupport::curl_post("http://localhost:" + std::to_string(soap_port) + "/soap/" + document, body);
  }
  // Ids of the streams the server runs for a controller.
  std::vector<std::string> stream_ids(const std::string& controller) {
    std::vector<std::string> ids;
    const std::string body = soap("server-status", "streams=\"yes\"").body;
    // The blank after the name keeps longer element names such as <hv:streams> from matching. Each
    // start tag is cut out whole, and the controller and the id are then looked up inside it, so
    // the order of its attributes doesn't matter. A reply without such a tag gives an empty list.
    static const std::regex stream("<hv:stream [^>]*>");
    static const std::regex id("id=\"([0-9a-f]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), stream); it != std::sregex_iterator(); ++it) {
      const std::string element = it->str();
      std::smatch match;
      if (element.find("controller=\"" + controller + "\"") != std::string::npos &&
          std::regex_search(element, match, id))
        ids.push_back(match[1]);
    }
    return ids;
  }
  // curl's raw (still chunked) body and its head, for a URL.
  int curl_raw(const std::string& url, const std::string& options, std::string& head, std::string& raw) {
    std::string out;
    // With --raw curl leaves the chunk framing in the body, which dechunk() needs to check it.
    // Head and body go to separate files that the next call overwrites. `options` is not quoted,
    // so it may hold several options, and the result is curl's exit status.
    const int status =
        TestSupport::run_command("curl -sS --noproxy '*' --max-time 30 --raw " + options + " -D '" +
                                     server.dir() / "head" + "' -o '" + server.dir() / "raw" + "' '" + url + "'",
                                 out);
    head = read_file(server.dir() / "head");
    raw = read_file(server.dir() / "raw");
    return status;
  }

  // Owns the process and the folder in which the media, the configuration and the clients' output
  // lie.
  SorvendProcess server{TestSupport::sorvend_program()};
  std::string media;
  int http_port = 0;
  int hls_port = 0;
  int soap_port = 0;
  // Both URLs name the asset "sample" and are empty until start() has run; tests for other assets
  // build theirs from the ports.
  std::string http_url;
  std::string hls_url;
};

TEST_F(HTTPSorvend, CurlGetsTheWholeAssetAsAChunkedBody) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string head;
  std::string raw;
  ASSERT_EQ(curl_raw(http_url, "", head, raw), 0) << server.log();
  // rfind with position 0 can match only at the very start, so this is a prefix test: the status
  // line must come first, not merely appear somewhere in the head.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: video/MP2T\r\n"), std::string::npos) << head;
  // A message framed by chunks must not state a length as well.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(dechunk(raw), read_file(media));
  // The ended stream is stopped by the next tick.
  EXPECT_TRUE(wait_until([&] { return stream_ids("http").empty(); }, 10));
}

TEST_F(HTTPSorvend, CurlSeesTheErrorStatuses) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* options;
    const char* path;
    int code;
  };
  // -I makes curl send HEAD and -d makes it send POST, so the second and third cases differ from a
  // good request in the method alone, and the first in the protocol version alone.
  const Case cases[] = {{"--http1.0", "/sample", 505},
                        {"-I", "/sample", 501},
                        {"-d x", "/sample", 501},
                        {"", "/", 400},
                        {"", "/nothing", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.path);
    EXPECT_EQ(TestSupport::curl("http://127.0.0.1:" + std::to_string(http_port) + c.path, c.options).code, c.code);
  }
  // The refusals above must not leave a stream behind in the server.
  EXPECT_TRUE(stream_ids("http").empty());

  // An HLS segment that cannot be served still ends its chunked answer, so
  // the client is not left waiting for chunks.
  const CurlReply missing =
      TestSupport::curl("http://127.0.0.1:" + std::to_string(hls_port) + "/nothing?seq=0", "--max-time 5");
  // Exit status 0 means that curl saw the end of the body. Had the last chunk been missing,
  // --max-time would have ended the wait after 5 s with status 28.
  EXPECT_EQ(missing.exit_status, 0);
  EXPECT_EQ(missing.code, 404);
}

TEST_F(HTTPSorvend, FfprobeReadsTheHttpUrl) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string out;
  ASSERT_EQ(TestSupport::run_command(
                "ffprobe -v error -show_entries format=duration:stream=codec_name -of default=nw=1 " + http_url, out),
            0)
      << out;
  EXPECT_NE(out.find("codec_name=mpeg2video"), std::string::npos) << out;
}

TEST_F(HTTPSorvend, AClientThatGoesAwayEndsItsStream) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    // No request to stop is sent: leaving the inner block destroys the client, and that is the
    // disconnection under test.
    RawClient client(http_port);
    EXPECT_EQ(request_head(client, "GET /sample HTTP/1.1\r\n\r\n").code, 200);
    EXPECT_FALSE(read_through(client, "\r\n").empty());  // the first chunk comes
    // Shows that a stream was there while the client was connected, so that the empty list further
    // down means it has gone and not that none was started.
    ASSERT_EQ(stream_ids("http").size(), 1u);
  }
  EXPECT_TRUE(wait_until([&] { return stream_ids("http").empty(); }, 10)) << server.log();
  // The client's normal way to end is no failure of the stream.
  EXPECT_EQ(server.count(") failed"), 0) << server.log();
}

TEST_F(HTTPSorvend, AnOperatorStopReleasesTheWorker) {
  // One worker: the next client is served only once the first is let go.
  ASSERT_NO_FATAL_FAILURE(start("max-threads=\"1\""));
  RawClient first(http_port);
  // "slow" rather than "sample", so that the stream is still running when the stop arrives and has
  // not come to its own end.
  EXPECT_EQ(request_head(first, "GET /slow HTTP/1.1\r\n\r\n").code, 200);
  std::vector<std::string> ids;
  // The condition stores the list before it looks at the size, so once the wait succeeds `ids`
  // holds the one id that the stop request needs.
  ASSERT_TRUE(wait_until([&] { return (ids = stream_ids("http")).size() == 1; }));
  EXPECT_EQ(soap("stream-stop", "id=\"" + ids[0] + "\"").code, 200);
  // The body is cut short (no last chunk) and the connection closed.
  const std::string rest = first.read_to_end();
  // A complete body ends in these 7 bytes: the CRLF of the last data chunk, "0" with its CRLF, and
  // the empty trailer. The size test covers a rest shorter than that.
  EXPECT_NE(rest.substr(rest.size() > 7 ? rest.size() - 7 : 0), "\r\n0\r\n\r\n");
  first.close();
  // With max-threads at 1, the answer to this client depends on the stop having freed the only
  // worker.
  RawClient second(http_port);
  EXPECT_EQ(request_head(second, "GET /sample HTTP/1.1\r\n\r\n").code, 200);
}

TEST_F(HTTPSorvend, MediaOnATlsConnectionTravelInsideTls) {
  const auto& pki = TestSupport::TestPKI::get();
  // Key and certificate go into an <ssl> element at the top level, while the scheme makes start()
  // switch TLS on in the HTTP controller.
  ASSERT_NO_FATAL_FAILURE(start("",
                                "  <ssl enabled=\"yes\"><private-key>" + pki.text("server.key") +
                                    "</private-key><certificate>" + pki.text("server.pem") + "</certificate></ssl>\n",
                                "https"));
  std::string head;
  std::string raw;
  // -k because the certificate comes from the test's own authority, which curl has no reason to
  // accept. What is tested is that the media arrive unchanged through TLS.
  ASSERT_EQ(curl_raw(http_url, "-k", head, raw), 0) << server.log();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(dechunk(raw), read_file(media));
}

TEST_F(HTTPSorvend, TlsAskedWithoutAContextServesNothingInTheClear) {
  // TLS is switched on for the controller, but `top` is empty and so no key or certificate is
  // configured.
  ASSERT_NO_FATAL_FAILURE(start("", "", "https"));
  // The URL is written out with http, not taken from http_url, because the question is whether a
  // client without TLS gets the asset.
  EXPECT_NE(TestSupport::curl("http://127.0.0.1:" + std::to_string(http_port) + "/sample").code, 200);
  EXPECT_NE(server.log().find("SSL requested but no SSL context configured"), std::string::npos) << server.log();
}

TEST_F(HTTPSorvend, FfprobeAndFfmpegReadTheHlsUrl) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string clip_url = "http://127.0.0.1:" + std::to_string(hls_port) + "/clip.ts";
  std::string out;
  ASSERT_EQ(TestSupport::run_command(
                "ffprobe -v error -show_entries format=duration:stream=codec_name -of default=nw=1 " + clip_url, out),
            0)
      << out;
  EXPECT_NE(out.find("codec_name=mpeg2video"), std::string::npos) << out;

  const std::string copy = server.dir() / "copy.ts";
  // With -c copy nothing is encoded again, so the length of the copy is that of the segments
  // received.
  ASSERT_EQ(TestSupport::run_command(
                "ffmpeg -hide_banner -loglevel error -y -i " + clip_url + " -c copy '" + copy + "'", out),
            0)
      << out;
  ASSERT_EQ(TestSupport::run_command(
                "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + copy + "'", out),
            0)
      << out;
  // The tolerance is well below the segment length: one segment lost or fetched twice would give
  // about 3 s or 5 s and fail.
  EXPECT_NEAR(std::atof(out.c_str()), sample_seconds, 0.3) << out;
}

// What a player fetched from the HLS port: the copy's duration, and no
// segment refused or waited for on the way.
class HLSPlayers : public HTTPSorvend {
protected:
  void expect_played(const std::string& copy, double seconds) {
    std::string out;
    // nk=1 makes ffprobe print the bare number, which std::atof can read; a text that is no number
    // gives 0 and fails the comparison. The ASSERT only leaves this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(TestSupport::run_command(
                  "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + copy + "'", out),
              0)
        << out;
    EXPECT_NEAR(std::atof(out.c_str()), seconds, 0.3) << out;
    const std::string log = server.log();
    EXPECT_EQ(log.find("Connection for session exists"), std::string::npos);
    EXPECT_EQ(log.find("not yet idle"), std::string::npos);
  }
  // Segment requests of the "sample" asset in the log.
  int segments_requested() {
    const std::string log = server.log();
    // The whole asset name is part of the text, so requests for clip.ts or first2.ts are not
    // counted. The count rests on the wording of the server's log.
    const std::string request = " for /sample.ts?seq=";
    int count = 0;
    for (std::size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
    return count;
  }
};

TEST_F(HLSPlayers, FfmpegAndFfprobePlayAnIdWithoutExtensionWithTheirDefaults) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string out;
  ASSERT_EQ(
      TestSupport::run_command("ffprobe -v error -show_entries stream=codec_name -of default=nw=1 " + hls_url, out), 0)
      << out;
  EXPECT_NE(out.find("codec_name=mpeg2video"), std::string::npos) << out;
  const std::string copy = server.dir() / "copy.ts";
  ASSERT_EQ(
      TestSupport::run_command("ffmpeg -hide_banner -loglevel error -y -i " + hls_url + " -c copy '" + copy + "'", out),
      0)
      << out;
  ASSERT_NO_FATAL_FAILURE(expect_played(copy, sample_seconds));
  // The asset has four segments. The log covers the whole test, so the requests of ffprobe are
  // counted along with those of ffmpeg.
  EXPECT_GE(segments_requested(), 3);
}

TEST_F(HLSPlayers, GstreamerHlsdemuxPlaysTheSegments) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string copy = server.dir() / "gst.ts";
  std::string out;
  // timeout ends a pipeline that hangs after 60 s with a non-zero status, so the test fails
  // instead of blocking.
  ASSERT_EQ(TestSupport::run_command("timeout 60 gst-launch-1.0 -q souphttpsrc location=" + hls_url +
                                         " ! hlsdemux ! filesink location='" + copy + "'",
                                     out),
            0)
      << out;
  ASSERT_NO_FATAL_FAILURE(expect_played(copy, sample_seconds));
  EXPECT_GE(segments_requested(), 3);
}

TEST_F(HLSPlayers, AnAssetsConfiguredEndIsWhereHlsEnds) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string base = "http://127.0.0.1:" + std::to_string(hls_port) + "/first2";
  const CurlReply playlist = TestSupport::curl(base);
  // An end at 2 s with one-second segments leaves seq 0 and 1, so seq 2 must not be listed.
  EXPECT_EQ(playlist.body.find("/first2.ts?seq=2"), std::string::npos) << playlist.body;
  // Matching across the line ends shows that segment 1 is the last entry, followed directly by the
  // end mark.
  EXPECT_NE(playlist.body.find("#EXTINF:1, none\n/first2.ts?seq=1\n#EXT-X-ENDLIST"), std::string::npos)
      << playlist.body;
  // The end holds for a client that asks for the next segment by itself, not only for one that
  // follows the playlist.
  EXPECT_EQ(TestSupport::curl(base + ".ts?seq=2", "--max-time 5").code, 404);
  const std::string copy = server.dir() / "first2.ts";
  std::string out;
  ASSERT_EQ(
      TestSupport::run_command("ffmpeg -hide_banner -loglevel error -y -i " + base + " -c copy '" + copy + "'", out), 0)
      << out;
  ASSERT_NO_FATAL_FAILURE(expect_played(copy, 2.0));
}

TEST_F(HTTPSorvend, EachSegmentStartsOnAnAccessPoint) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The playlist request saves its cookies here and each segment request sends them back, which
  // ties separate connections to one session.
  const std::string jar = server.dir() / "cookies";
  std::string out;
  ASSERT_EQ(TestSupport::run_command("curl -sS --noproxy '*' -c '" + jar + "' '" + hls_url + "'", out), 0) << out;
  std::vector<std::string> urls;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("/sample.ts?seq=", 0) == 0) urls.push_back(line);
  ASSERT_EQ(urls.size(), 4u) << out;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const std::string segment = server.dir() / ("segment" + std::to_string(i) + ".ts");
    // Each segment on a connection of its own.
    ASSERT_EQ(TestSupport::run_command("curl -sS --noproxy '*' --max-time 20 -b '" + jar + "' -o '" + segment +
                                           "' 'http://127.0.0.1:" + std::to_string(hls_port) + urls[i] + "'",
                                       out),
              0)
        << out;
    const std::string data = read_file(segment);
    bytes += data.size();
    // An empty segment has no packets to look at. It still counts in the sum at the end, which has
    // to match the whole file.
    if (data.empty()) continue;
    auto packets = TestSupport::ffprobe_entries(segment, "packet=pts_time,flags", "-select_streams v:0");
    ASSERT_FALSE(packets.empty());
    // ffprobe marks a key frame with K. The first packet in the file matters, since a player that
    // begins here has nothing earlier to decode from.
    EXPECT_NE(packets.front()["flags"].find('K'), std::string::npos) << "first packet not an access point";
    // Frames shown, from the first to the last one's end, within the
    // target duration of one second.
    double first = 1e9;
    // Both extremes are searched for, because packets are stored in decoding order, which need not
    // be the order of their time stamps.
    double last = -1e9;
    for (auto& packet : packets) {
      const double pts = std::atof(packet["pts_time"].c_str());
      first = std::min(first, pts);
      last = std::max(last, pts);
    }
    // 25 frames give 0.96 + 0.04 = 1.0 s and pass, a 26th gives 1.04 s and fails; the extra
    // millisecond only absorbs rounding.
    EXPECT_LE(last - first + frame_seconds, 1.0 + 1e-3) << "frames from " << first << " s to " << last << " s";
  }
  // Together the segments hold the asset once.
  EXPECT_EQ(bytes, read_file(media).size());
}

}  // namespace
