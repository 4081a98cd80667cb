// The configuration as sorvend reads it: settings nothing reads are warned
// about, and the shipped example configures cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/curl.h"
#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace {

using TestSupport::SorvendProcess;

const char* const CONFIGURED = "Server dynamic state configured";

// Replaces the one occurrence of `from`; a test failure when there is not
// exactly one, so that the example and the test cannot drift apart.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The configuration (from line 4 of the file) of the shaping filters and
// rate profiles, the per-address and access admission filters and the HTTP
// and HLS controllers, each with every setting it has.
std::string shaping_admission_http(int http_port, int hls_port) {
  const std::string hls = "http://127.0.0.1:" + std::to_string(hls_port);
  return "  <groups><group id=\"main\"/></groups>\n"
         "  <outputs>\n"
         "    <udp id=\"udp\">\n"
         "      <group id=\"main\"/>\n"
         "      <filters>\n"
         "        <ts-timing-adjust><discontinuity delta=\"2\"/><normal play=\"yes\"/><trick "
         "mode=\"yes\"/></ts-timing-adjust>\n"
         "        <ts-cc-adjust><normal play=\"yes\"/><trick mode=\"no\"/></ts-cc-adjust>\n"
         "        <ts-pat-pmt-adjust id=\"tables\"><normal play=\"yes\"/><trick mode=\"yes\"/></ts-pat-pmt-adjust>\n"
         "        <rtp><payload type=\"33\"/></rtp>\n"
         "      </filters>\n"
         "      <rate-profiles>\n"
         "        <limit id=\"cap\"><minimum bandwidth=\"1\"/><maximum bandwidth=\"20\"/></limit>\n"
         "        <multiple><rate multiple=\"1.5\"/><start time=\"2\"/></multiple>\n"
         "      </rate-profiles>\n"
         "    </udp>\n"
         "    <tcp id=\"http\">\n"
         "      <group id=\"main\"/>\n"
         "      <filters><http-chunked/></filters>\n"
         "      <rate-profiles><fixed bandwidth=\"4\"/></rate-profiles>\n"
         "    </tcp>\n"
         "  </outputs>\n"
         "  <admission>\n"
         "    <per-ip id=\"two\" streams=\"2\" sacrifice=\"yes\"/>\n"
         "    <access>\n"
         "      <groups><group id=\"web\"><user name=\"h*\"/></group></groups>\n"
         "      <resources><resource name=\"*\">\n"
         "        <deny user=\"hls\" address=\"10.0.0.0/8\"/><allow group=\"web\" user=\"*\" "
         "address=\"127.0.0.0/8\"/>\n"
         "      </resource></resources>\n"
         "    </access>\n"
         "  </admission>\n"
         "  <controllers>\n"
         "    <http>\n"
         "      <server address=\"127.0.0.1\" port=\"" +
         std::to_string(http_port) +
         "\" timeout=\"30\" backlog=\"5\" min-spare=\"1\" max-threads=\"10\"/>\n"
         "      <ssl enabled=\"no\"/><stream output=\"http\"/>\n"
         "    </http>\n"
         "    <hls>\n"
         "      <server address=\"127.0.0.1\" port=\"" +
         std::to_string(hls_port) +
         "\"/>\n"
         "      <ssl enabled=\"no\"/><stream output=\"http\"/>\n"
         "      <target duration=\"4\"/><reap time=\"20\"/><wait-idle time=\"2\"/>\n"
         "      <encryption type=\"AES-128\" force=\"no\"><url "
         "template=\"https://keys.example/$ASSET?l=$LICENCE\"/></encryption>\n"
         "      <playlist prefix=\"" +
         hls + "\"/><chunk prefix=\"" + hls +
         "\"/>\n"
         "    </hls>\n"
         "  </controllers>\n";
}

// A misspelt name in each plug-in of shaping_admission_http, and the
// warning each must give, with its line.
struct Misspelling {
  const char* right;
  const char* wrong;
  const char* what;  // the warning's text after the line number
};
const Misspelling misspellings[] = {
    {"<discontinuity delta=", "<discontinuity delat=",
     "attribute delat of <discontinuity> (/outputs/udp/filters/ts-timing-adjust/discontinuity)"},
    {"<trick mode=\"no\"/>", "<trik mode=\"no\"/>", "element <trik> (/outputs/udp/filters/ts-cc-adjust/trik)"},
    {"<maximum bandwidth=", "<maximum bandwith=",
     "attribute bandwith of <maximum> (/outputs/udp/rate-profiles/limit/maximum)"},
    {"<start time=", "<start tiem=", "attribute tiem of <start> (/outputs/udp/rate-profiles/multiple/start)"},
    {"sacrifice=", "sacrifise=", "attribute sacrifise of <per-ip> (/admission/per-ip)"},
    {"address=\"127.0.0.0/8\"", "adress=\"127.0.0.0/8\"",
     "attribute adress of <allow> (/admission/access/resources/resource/allow)"},
    {"max-threads=", "max-thread=", "attribute max-thread of <server> (/controllers/http/server)"},
    {"<reap time=", "<reap tme=", "attribute tme of <reap> (/controllers/hls/reap)"},
};

// The body with every misspelling made, and the warnings it must give.
std::string misspelt(std::string body, std::vector<std::string>& warnings) {
  for (const Misspelling& m : misspellings) {
    const auto at = body.find(m.right);
    if (at == std::string::npos) {
      ADD_FAILURE() << m.right;
      continue;
    }
    body.replace(at, std::string(m.right).size(), m.wrong);
    // The body starts at line 4 of the file.
    const auto line = 4 + std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    warnings.push_back("Warning: configuration line " + std::to_string(line) + ": " + m.what + " is not used");
  }
  return body;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(SorvendConfig, UnreadSettingsAreWarnedAboutWithTheirLines) {
  const int port = TestSupport::free_port();
  const int second_port = TestSupport::free_port();
  std::vector<std::string> misspelt_warnings;
  const std::string misspelt_body = misspelt(shaping_admission_http(port, second_port), misspelt_warnings);
  struct Case {
    const char* what;
    std::string body;  // from line 4 of the file
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a misspelt element",
       "  <frobnicate/>\n",
       {"Warning: configuration line 4: element <frobnicate> (/frobnicate) is not used"}},
      {"a misspelt attribute",
       "  <streams>\n    <keepalive timeout=\"60\" bogus=\"1\"/>\n  </streams>\n",
       {"Warning: configuration line 5: attribute bogus of <keepalive> (/streams/keepalive) is not used"}},
      {"an unknown plug-in and a misspelt setting of a known one",
       "  <outputs>\n    <udpp id=\"a\"/>\n    <udp id=\"b\"><ip tos=\"16\" tll=\"3\"/></udp>\n  </outputs>\n",
       {"line 5: element <udpp> (/outputs/udpp)", "line 6: attribute tll of <ip> (/outputs/udp/ip)"}},
      // Read only by plug-ins, some of them (outputs, the RTSP transport
      // map and templates) only when a stream or request comes.
      {"a correct configuration", "", {}},
      // Settings that requests and streams use are read at start as well.
      {"the shaping, admission and HTTP plug-ins with every setting", shaping_admission_http(port, second_port), {}},
      {"a misspelt name in each of those plug-ins", misspelt_body, misspelt_warnings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SorvendProcess server(TestSupport::sorvend_program());
    const std::string body =
        c.body.empty() ? TestSupport::rtsp_sorvend_config(server.dir(), port, server.dir() / "none.ts") : c.body;
    server.start(SorvendProcess::foreground_config(body));
    ASSERT_TRUE(server.wait_for(CONFIGURED)) << server.log();
    for (const std::string& warning : c.warnings) EXPECT_EQ(server.count(warning), 1) << server.log();
    EXPECT_EQ(server.count("Warning: "), static_cast<int>(c.warnings.size())) << server.log();
    if (c.warnings.empty()) continue;

    // Reported again after each reload.
    ASSERT_TRUE(server.signal(SIGHUP));
    ASSERT_TRUE(TestSupport::wait_until([&] { return server.count(CONFIGURED) == 2; }, 20)) << server.log();
    EXPECT_EQ(server.count("Warning: "), 2 * static_cast<int>(c.warnings.size())) << server.log();
    EXPECT_EQ(server.stop(), 0);
  }
}

// As shipped, in the background under its watchdog and (started as root)
// as the user it names, on a machine that has only the users every machine
// has; only its ports, paths and files move to the test's.
TEST(SorvendConfig, TheExampleStartsAsShippedWithoutErrorOrWarning) {
  SorvendProcess server(TestSupport::sorvend_program());
  std::string config = TestSupport::read_file(SORVEND_SOURCE_DIR "/conf/sorvend.cfg.xml");
  ASSERT_FALSE(config.empty());
  const int rtsp_port = TestSupport::free_port();
  replace_once(config, "file=\"/var/log/halvern/sorvend.log\"", "file=\"" + server.log_file() + "\"");
  replace_once(config, "file=\"/var/run/hv-sorvend.pid\"", "file=\"" + server.pid_file() + "\"");
  replace_once(config, "port=\"8554\"", "port=\"" + std::to_string(rtsp_port) + "\"");
  replace_once(config, "port=\"8090\"", "port=\"" + std::to_string(TestSupport::free_port()) + "\"");
  const int http_ports[] = {TestSupport::free_port(), TestSupport::free_port()};
  replace_once(config, "port=\"8080\"", "port=\"" + std::to_string(http_ports[0]) + "\"");
  replace_once(config, "port=\"8081\"", "port=\"" + std::to_string(http_ports[1]) + "\"");
  replace_all(config, "/var/lib/sorvend", server.dir().path());
  ASSERT_EQ(::mkdir((server.dir() / "assets").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((server.dir() / "streams").c_str(), 0755), 0);
  // Root drops to the configured user, who must read the directory.
  if (::getuid() == 0) {
    ASSERT_EQ(::chmod(server.dir().path().c_str(), 0755), 0);
  }

  server.start(config);
  // The shell's: the daemon has detached.
  EXPECT_EQ(server.wait(), 0) << server.errors();
  ASSERT_TRUE(server.wait_for(CONFIGURED)) << server.log();
  if (::getuid() == 0) {
    EXPECT_TRUE(server.wait_for("Changing to user nobody")) << server.log();
  }
  TestSupport::RawClient client(rtsp_port);
  ASSERT_TRUE(client.connected);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/";
  EXPECT_EQ(client.request("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").code, 200);
  // Errors and warnings are the level-1 lines.
  EXPECT_EQ(server.count("[1]: "), 0) << server.log();
  // The HTTP and HLS controllers answer where the example puts them.
  for (const int http_port : http_ports)
    EXPECT_EQ(TestSupport::curl("http://127.0.0.1:" + std::to_string(http_port) + "/no-such-asset").code, 404)
        << http_port << "\n"
        << server.log();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
