// sorvend's life as a process: refused configurations, background mode with
// its pid file, and the watchdog's restarts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/sorvend_process.h"
#include "support/test_pki.h"
#include "support/wait.h"

namespace {

using TestSupport::SorvendProcess;

// The pid of the n-th serving process the watchdog logged as forked, or -1.
pid_t forked_pid(const SorvendProcess& sorvend, int n) {
  static const std::regex forked("Slave process pid ([0-9]+) forked");
  std::string log = sorvend.log();
  int seen = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), forked); it != std::sregex_iterator(); ++it)
    if (++seen == n) return std::stoi((*it)[1]);
  return -1;
}

// How long a sanitized sorvend may take to detach, fork and set itself up
// on a machine that is busy with much else: a bound on a hang, far beyond
// what a start takes.
constexpr double START_SECONDS = 60;

// Kills the first serving process and waits until the watchdog's second one
// has configured itself.
void kill_first_server_and_wait_for_the_next(const SorvendProcess& sorvend) {
  ASSERT_TRUE(TestSupport::wait_until([&] { return forked_pid(sorvend, 1) > 0; }, START_SECONDS)) << sorvend.log();
  ASSERT_TRUE(sorvend.wait_for("Configuring server dynamic state", START_SECONDS)) << sorvend.log();
  const pid_t first = forked_pid(sorvend, 1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(sorvend.wait_for("*** Slave process " + std::to_string(first) + " died ***", START_SECONDS))
      << sorvend.log();
  ASSERT_TRUE(TestSupport::wait_until([&] { return forked_pid(sorvend, 2) > 0; }, START_SECONDS)) << sorvend.log();
  EXPECT_NE(forked_pid(sorvend, 2), first);
  ASSERT_TRUE(
      TestSupport::wait_until([&] { return sorvend.count("Configuring server dynamic state") == 2; }, START_SECONDS))
      << sorvend.log();
}

TEST(SorvendDaemonTest, UnreadableConfigurationExitsWithTwoAndSaysWhy) {
  struct Case {
    const char* name;
    const char* text;  // null: no file at all
    const char* also;  // a further line on standard error, or ""
    const char* line;  // the last line: "%" stands for the file
  } cases[] = {
      {"missing", nullptr, "", "Can't read config file %: No such file or directory"},
      // Read, but not what sorvend reads: said as such, after the reader's
      // lines.
      {"bad XML", "<sorvend><log></sorvend>", "Bad XML", "Config file % is not valid XML"},
      {"wrong root", "<server/>", "Bad root in config file", "Config file % does not hold a <sorvend> configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SorvendProcess sorvend(TestSupport::sorvend_program());
    std::string file = c.text ? sorvend.dir().write("config.xml", c.text) : sorvend.dir() / "absent.xml";
    sorvend.start_on(file);
    int status = sorvend.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::string line = c.line;
    line.replace(line.find('%'), 1, file);
    EXPECT_NE(sorvend.errors().find(TestSupport::sorvend_program() + ": " + line + "\n"), std::string::npos)
        << sorvend.errors();
    EXPECT_NE(sorvend.errors().find(c.also), std::string::npos) << sorvend.errors();
    EXPECT_LT(sorvend.errors().find(c.also), sorvend.errors().find(line)) << sorvend.errors();
    if (c.text) {
      EXPECT_EQ(sorvend.errors().find("Can't read"), std::string::npos) << sorvend.errors();
    }
  }
}

TEST(SorvendDaemonTest, AnOptionForTheConfigurationFileGivesTheUsage) {
  struct Case {
    const char* argument;
    int status;
  } cases[] = {{"--help", 0}, {"-f", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    SorvendProcess sorvend(TestSupport::sorvend_program());
    sorvend.start_on(c.argument);
    const int status = sorvend.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    const std::string usage = c.status == 0 ? sorvend.log() : sorvend.errors();
    EXPECT_NE(usage.find("Usage: sorvend [CONFIG-FILE]"), std::string::npos) << usage;
    EXPECT_NE(usage.find("/etc/halvern/sorvend.cfg.xml"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("Can't read config file"), std::string::npos) << usage;
  }
}

TEST(SorvendDaemonTest, CtrlCInTheForegroundShutsDownInOrder) {
  SorvendProcess sorvend(TestSupport::sorvend_program());
  sorvend.start(SorvendProcess::foreground_config(""));
  ASSERT_TRUE(sorvend.wait_for("Configuring server dynamic state")) << sorvend.log();
  ASSERT_TRUE(sorvend.signal(SIGINT));
  const int status = sorvend.wait();
  ASSERT_TRUE(WIFEXITED(status)) << sorvend.log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = sorvend.log();
  EXPECT_EQ(sorvend.count("SIGINT received in slave process"), 1) << log;
  EXPECT_EQ(log.back(), '\n');
}

TEST(SorvendDaemonTest, ControllersThatCannotBeMadeAreLoggedAndTheServerRuns) {
  SorvendProcess sorvend(TestSupport::sorvend_program());
  sorvend.start(SorvendProcess::foreground_config(
      "  <controllers><nonsense a=\"1\"/><permanent/>text<permanent/><permanent id=\"p2\"/></controllers>\n"));
  ASSERT_TRUE(sorvend.wait_for("Configuring server dynamic state")) << sorvend.log();
  std::string log = sorvend.log();
  // Each logged line carries the time-stamp prefix, which ends in "]: ".
  // A name no controller has is said to be one, with where it is and the
  // names there are.
  EXPECT_EQ(sorvend.count("]: Unknown controller <nonsense> (configuration line 4) ignored: the controllers are "
                          "hls, http, permanent, rtsp and soap\n"),
            1)
      << log;
  EXPECT_EQ(sorvend.count("<nonsense a=\"1\"/>"), 0) << log;
  EXPECT_EQ(sorvend.count("]: Failed to create controller from XML:\n"), 1) << log;
  EXPECT_EQ(sorvend.count("]: Duplicate controller 'permanent' ignored\n"), 1) << log;
  EXPECT_EQ(sorvend.count("]: <permanent/>\n"), 1) << log;
  EXPECT_EQ(sorvend.count("Creating permanent stream controller 'p2'"), 1) << log;
  // Tests run as root here; without a user to change to the server says so.
  if (::getuid() == 0) {
    EXPECT_EQ(sorvend.count("Serving as root"), 1) << log;
  }

  int status = sorvend.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SorvendDaemonTest, BackgroundWritesItsPidAndTheWatchdogRestartsAKilledServer) {
  SorvendProcess sorvend(TestSupport::sorvend_program());
  sorvend.start(sorvend.background_config(""));
  // The shell's process returns at once once the daemon has detached.
  int status = sorvend.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(TestSupport::wait_until([&] { return sorvend.daemon_pid() > 0; }));
  const pid_t master = sorvend.daemon_pid();
  ASSERT_EQ(::kill(master, 0), 0);

  ASSERT_NO_FATAL_FAILURE(kill_first_server_and_wait_for_the_next(sorvend));
  EXPECT_EQ(sorvend.daemon_pid(), master);  // the pid file names the watchdog throughout

  status = sorvend.stop();
  ASSERT_TRUE(WIFEXITED(status)) << sorvend.log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(sorvend.wait_for("Master process exiting", 1)) << sorvend.log();
  EXPECT_EQ(::kill(forked_pid(sorvend, 2), 0), -1);
}

// The pass phrase is asked for before detaching, so a serving process that
// the watchdog forks again never asks a second time. Without an answer the
// key cannot be read and the server runs without TLS.
TEST(SorvendDaemonTest, EncryptedKeyPromptComesOncePerStart) {
  const auto& pki = TestSupport::TestPKI::get();
  SorvendProcess sorvend(TestSupport::sorvend_program());
  sorvend.start(sorvend.background_config("  <ssl enabled=\"yes\">\n    <private-key encrypted=\"yes\">" +
                                          pki.text("server-enc.key") + "</private-key>\n    <certificate>" +
                                          pki.text("server.pem") + "</certificate>\n  </ssl>\n"));
  ASSERT_NO_FATAL_FAILURE(kill_first_server_and_wait_for_the_next(sorvend));
  EXPECT_EQ(sorvend.count("** Enter pass phrase for SSL private key: "), 1) << sorvend.log();
  EXPECT_EQ(sorvend.count("Invalid RSA private key or pass phrase - giving up"), 1) << sorvend.log();
}

}  // namespace
