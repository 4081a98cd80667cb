// sorvend's life as a process: refused configurations, background mode with
// its pid file, and the watchdog's restarts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/sorvend_process.h"
#include "support/wait.h"

namespace {

using TestSupport::SorvendProcess;

TEST(SorvendDaemonTest, UnreadableConfigurationExitsWithTwoAndSaysWhy) {
  struct Case {
    const char* name;
    const char* text;  // null: no file at all
    const char* also;  // a further line on standard error, or ""
  } cases[] = {
      {"missing", nullptr, ""},
      {"bad XML", "<sorvend><log></sorvend>", "Bad XML"},
      {"wrong root", "<server/>", "Bad root in config file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SorvendProcess sorvend(TestSupport::sorvend_program());
    std::string file = c.text ? sorvend.dir().write("config.xml", c.text) : sorvend.dir() / "absent.xml";
    sorvend.start_on(file);
    int status = sorvend.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(sorvend.errors().find(TestSupport::sorvend_program() + ": Can't read config file " + file + "\n"),
              std::string::npos)
        << sorvend.errors();
    EXPECT_NE(sorvend.errors().find(c.also), std::string::npos) << sorvend.errors();
  }
}

TEST(SorvendDaemonTest, ControllersThatCannotBeMadeAreLoggedAndTheServerRuns) {
  SorvendProcess sorvend(TestSupport::sorvend_program());
  sorvend.start(SorvendProcess::foreground_config(
      "  <controllers><nonsense a=\"1\"/><permanent/>text<permanent/><permanent id=\"p2\"/></controllers>\n"));
  ASSERT_TRUE(sorvend.wait_for("Configuring server dynamic state")) << sorvend.log();
  std::string log = sorvend.log();
  // Each logged line carries the time-stamp prefix, which ends in "]: ".
  EXPECT_EQ(sorvend.count("]: Failed to create controller from XML:\n"), 2) << log;
  EXPECT_EQ(sorvend.count("]: <nonsense a=\"1\"/>\n"), 1) << log;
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

  std::regex forked("Slave process pid ([0-9]+) forked");
  std::smatch match;
  auto slave_pid = [&](int n) {
    std::string log = sorvend.log();
    int seen = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), forked); it != std::sregex_iterator(); ++it)
      if (++seen == n) return std::stoi((*it)[1]);
    return -1;
  };
  ASSERT_TRUE(TestSupport::wait_until([&] { return slave_pid(1) > 0; })) << sorvend.log();
  ASSERT_TRUE(sorvend.wait_for("Configuring server dynamic state")) << sorvend.log();
  const pid_t first = slave_pid(1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(sorvend.wait_for("*** Slave process " + std::to_string(first) + " died ***")) << sorvend.log();
  ASSERT_TRUE(TestSupport::wait_until([&] { return slave_pid(2) > 0; })) << sorvend.log();
  EXPECT_NE(slave_pid(2), first);
  EXPECT_EQ(sorvend.daemon_pid(), master);  // the pid file names the watchdog throughout
  ASSERT_TRUE(TestSupport::wait_until([&] { return sorvend.count("Configuring server dynamic state") == 2; }))
      << sorvend.log();

  status = sorvend.stop();
  ASSERT_TRUE(WIFEXITED(status)) << sorvend.log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(sorvend.wait_for("Master process exiting", 1)) << sorvend.log();
  EXPECT_EQ(::kill(slave_pid(2), 0), -1);
}

}  // namespace
