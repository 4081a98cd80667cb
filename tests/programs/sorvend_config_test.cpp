// The configuration as sorvend reads it: settings nothing reads are warned
// about, and the shipped example configures cleanly.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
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

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(SorvendConfig, UnreadSettingsAreWarnedAboutWithTheirLines) {
  const int port = TestSupport::free_port();
  struct Case {
    const char* what;
    std::string body;  // from line 4 of the file
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a misspelt element", "  <frobnicate/>\n",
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

TEST(SorvendConfig, TheExampleConfiguresWithoutErrorOrWarning) {
  SorvendProcess server(TestSupport::sorvend_program());
  std::string config = TestSupport::read_file(SORVEND_SOURCE_DIR "/conf/sorvend.cfg.xml");
  ASSERT_FALSE(config.empty());
  const int rtsp_port = TestSupport::free_port();
  replace_once(config, "<background daemon=\"yes\"/>", "<background daemon=\"no\"/>");
  replace_once(config, "port=\"8554\"", "port=\"" + std::to_string(rtsp_port) + "\"");
  replace_once(config, "port=\"8090\"", "port=\"" + std::to_string(TestSupport::free_port()) + "\"");
  replace_all(config, "/var/lib/sorvend", server.dir().path());
  ASSERT_EQ(::mkdir((server.dir() / "assets").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((server.dir() / "streams").c_str(), 0755), 0);
  if (::getuid() == 0) {
    // Root drops to the configured user, who must read the directory.
    if (!::getpwnam("nobody")) GTEST_SKIP() << "no user nobody to serve as";
    replace_once(config, "user=\"sorvend\"", "user=\"nobody\"");
    ASSERT_EQ(::chmod(server.dir().path().c_str(), 0755), 0);
  }

  server.start(config);
  ASSERT_TRUE(server.wait_for(CONFIGURED)) << server.log();
  TestSupport::RawClient client(rtsp_port);
  ASSERT_TRUE(client.connected);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/";
  EXPECT_EQ(client.request("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").code, 200);
  // Errors and warnings are the level-1 lines.
  EXPECT_EQ(server.count("[1]: "), 0) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
