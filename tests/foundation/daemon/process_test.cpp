/*
 * Starts a probe program as a real process and judges it from outside, by its exit status, its
 * output and its log. A test writes a configuration into its own temporary directory, starts the
 * probe, waits for a line that shows how far it has come, sends a signal and compares what
 * follows. In the foreground the started process is the one that serves; in the background it
 * exits early, and the daemon has to be found through its pid file or log. Signals wait for such
 * lines because the processes run at their own pace.
 */
#include "foundation/daemon/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using TestSupport::ChildProcess;
using TestSupport::read_file;
using TestSupport::wait_for_pid;
using TestSupport::wait_for_text;

namespace {

// The same text serves as argv[0] and as the prefix of the expected error messages, so the probe
// has to report the name it was started under.
const std::string probe_program = SORVEND_BINARY_DIR "/tests/daemon_probe";

// Gives -1 both for a failed wait and for a process ended by a signal, so comparing with an
// expected code also proves a normal exit.
int exit_code(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The number that follows `before` in `text`, or 0.
int number_after(const std::string& text, const std::string& before, size_t from = 0) {
  // atoi stops at the first character that is no digit, so "running as pid 12 uid 0" gives 12. No
  // process to signal has pid 0, which leaves 0 free to mean not found.
  size_t at = text.find(before, from);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + before.size());
}

// Configuration, log, pid file and captured output of a test share one temporary directory. A
// detached daemon is no direct child of the test, but it passes to this process as the subreaper,
// which is why its exit status can still be collected with wait_for_pid.
class DaemonProcess : public ::testing::Test {
protected:
  // Writes the configuration "<probe>" + body + "</probe>".
  std::string config(const std::string& body) { return dir.write("probe.cfg.xml", "<probe>" + body + "</probe>"); }

  // The probe with its options, the configuration file last.
  std::unique_ptr<ChildProcess> probe(std::vector<std::string> options, const std::string& config_file) {
    // The program path comes first, as argv[0]. The directory handed to ChildProcess is where
    // tests find the output as "stdout" while the probe is still running.
    std::vector<std::string> argv{probe_program};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(config_file);
    return std::make_unique<ChildProcess>(argv, dir.path());
  }

  // A background configuration logging Detail lines to `log`.
  std::string background(const std::string& more) {
    // There is no <background> element here: detaching is the default, and foreground tests have
    // to say daemon="no". What `more` holds lands inside the root element, after <daemon>.
    return config("<log file=\"" + log() + "\" level=\"3\"/><daemon><pid file=\"" + pid_file() + "\"/></daemon>" +
                  more);
  }

  std::string log() { return dir / "probe.log"; }
  std::string pid_file() { return dir / "probe.pid"; }

  // The daemon's pid from its pid file.
  pid_t daemon_pid() {
    // The newline ends the pid, so waiting for it avoids taking a half-written "12" for "1234".
    // The result is -1 when the wait runs out; it must be checked before signalling, since kill
    // takes -1 as every process the caller may signal.
    if (!TestSupport::wait_until([&] { return read_file(pid_file()).find('\n') != std::string::npos; })) return -1;
    return std::atoi(read_file(pid_file()).c_str());
  }

  // A test that failed half-way must not leave a daemon running: end every
  // process it logged that is still a child of this (subreaper) process.
  void TearDown() override {
    // Foreground probes log to standard output and background ones to the log file, so both are
    // searched. A missing pid file reads as 0, which the loop below skips.
    const std::string logged = read_file(pid_file()) + "\n" + read_file(log()) + read_file(dir / "stdout");
    std::vector<pid_t> pids{static_cast<pid_t>(std::atoi(read_file(pid_file()).c_str()))};
    for (const char* before : {"running as pid ", "Slave process pid "})
      for (size_t at = logged.find(before); at != std::string::npos; at = logged.find(before, at + 1))
        pids.push_back(number_after(logged, before, at));
    for (pid_t pid : pids) {
      // With WNOHANG, waitpid returns 0 only for a child that is still running. A pid that is no
      // child, was already collected or is listed twice gives something else, so no unrelated
      // process that reused the number is killed. Zero and negative values would address process
      // groups.
      if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(pid, SIGKILL);
      // Collects the killed process, so that it is gone before its directory is.
      waitpid(pid, nullptr, 0);
    }
  }

  // Outlives TearDown, which still reads the pid file and logs from it.
  TestSupport::TempDir dir;
};

TEST_F(DaemonProcess, ForegroundLogsToStandardOutputAndReconfiguresOnTheSignalThread) {
  // "1" is not a true boolean here, so the probe stays in the foreground.
  auto child = probe({}, config("<background daemon=\"1\"/><daemon><pid file=\"" + pid_file() + "\"/></daemon>"));
  const std::string out = dir / "stdout";
  // Finding the pid of the started child in this line shows that the process serves by itself and
  // did not fork.
  ASSERT_TRUE(wait_for_text(out, "running as pid " + std::to_string(child->pid())));
  kill(child->pid(), SIGHUP);
  ASSERT_TRUE(wait_for_text(out, "reconfigure on another thread"));
  // Sent only once the reconfiguration is in the output; sent earlier, it could end the process
  // before that line is written.
  kill(child->pid(), SIGTERM);
  EXPECT_EQ(exit_code(child->wait()), 0);

  const std::string text = child->out();
  // Matches a line such as "Mon 05 Jan 10:20:30.123 [2]: probe version 1.0 starting".
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(^[A-Z][a-z]{2} \d\d [A-Z][a-z]{2} \d\d:\d\d:\d\d\.\d{3} \[2\]: probe version 1\.0 starting\n)")))
      << text;
  for (const char* line : {"SIGHUP received in slave process", "SIGTERM received in slave process", "cleanup"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // A pid file is configured, yet none may be there after a foreground run.
  EXPECT_EQ(access(pid_file().c_str(), F_OK), -1);
}

// With a watchdog the signal goes to the master alone. The serving process is then expected to log
// SIGTERM, not SIGINT, and to finish its cleanup before the master reports its exit and ends.
TEST_F(DaemonProcess, CtrlCShutsDownInOrderAsSigtermDoes) {
  struct Case {
    const char* mode;
    bool background;
    std::vector<const char*> lines;
  } cases[] = {
      {"foreground", false, {"SIGINT received in slave process", "cleanup"}},
      {"watchdog",
       true,
       {"SIGINT received in master process", "SIGTERM received in slave process", "cleanup", "Slave process exited OK",
        "Master process exiting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto child = probe({}, c.background ? background("") : config("<background daemon=\"no\"/>"));
    const std::string out = c.background ? log() : dir / "stdout";
    ASSERT_TRUE(wait_for_text(out, "running as pid "));
    // In the background the pid file names the master, while the "running as pid" line names the
    // serving process, so the log would give the wrong target here.
    const pid_t pid = c.background ? daemon_pid() : child->pid();
    kill(pid, SIGINT);
    EXPECT_EQ(exit_code(c.background ? wait_for_pid(pid, 20) : child->wait()), 0);
    // In this order, each once.
    const std::string text = read_file(out);
    // Each search starts at the previous hit, so a line that stands only before it is not found.
    // After a miss the position stays, and the remaining lines are still checked against the last
    // hit.
    size_t at = 0;
    for (const char* line : c.lines) {
      EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
      const size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " out of order\n" << text;
      if (found != std::string::npos) at = found;
    }
  }
}

// A shell's background job starts with SIGINT ignored: Ctrl-C is for the
// shell that started it, which stops it with SIGTERM.
TEST_F(DaemonProcess, StartedWithCtrlCIgnoredItKeepsIgnoringIt) {
  // An ignored signal stays ignored across exec, and exec keeps the pid, so child.pid() is the
  // probe itself. The shell takes the argument after its script as $0, here the program, and the
  // rest as $@, here the configuration file.
  ChildProcess child(
      {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", probe_program, config("<background daemon=\"no\"/>")},
      dir.path());
  const std::string out = dir / "stdout";
  ASSERT_TRUE(wait_for_text(out, "running as pid " + std::to_string(child.pid())));
  kill(child.pid(), SIGINT);
  kill(child.pid(), SIGHUP);
  // The answer to SIGHUP, sent second, shows that the process survived the SIGINT and still
  // serves.
  ASSERT_TRUE(wait_for_text(out, "SIGHUP received in slave process"));
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(child.out().find("SIGINT received"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("SIGTERM received in slave process"), std::string::npos) << child.out();
}

// The configuration files named here are not created, so getting the usage instead of a read error
// shows that the arguments are judged before a file is opened.
TEST_F(DaemonProcess, HelpOrAnOptionWhereTheFileGoesPrintsTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;  // first line on standard error; empty: usage on standard output
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h", "probe.cfg.xml"}, 0, ""},
      {{"--foreground"}, 2, probe_program + ": unknown option --foreground\n"},
      {{"probe.cfg.xml", "-"}, 2, probe_program + ": unknown option -\n"},
      {{"-v", "probe.cfg.xml"}, 2, probe_program + ": unknown option -v\n"},
      // The second file would silently win over the first.
      {{"a.cfg.xml", "b.cfg.xml"}, 2, probe_program + ": one configuration file only, not 2: a.cfg.xml b.cfg.xml\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> argv{probe_program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess child(argv, dir.path());
    EXPECT_EQ(exit_code(child.wait()), c.status);
    const std::string usage = c.error.empty() ? child.out() : child.err();
    // The stream that does not carry the usage must stay empty, so help can be piped and errors do
    // not mix into output.
    EXPECT_EQ(c.error.empty() ? child.err() : child.out(), "");
    // rfind with position 0 can match only at the start, so the error line has to come first and
    // the usage directly after it.
    EXPECT_EQ(usage.rfind(c.error + "Usage: daemon_probe [CONFIG-FILE]\n", 0), 0u) << usage;
    for (const char* part : {"/nonexistent/probe.cfg.xml", "<probe>", "<background daemon=\"no\"/>", "Ctrl-C"})
      EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

TEST_F(DaemonProcess, ASignalWhileTheConfigurationIsReadWaitsForTheSignalThread) {
  // A FIFO holds the probe inside its configuration read for as long as the
  // test likes: the open for writing returns once the probe has opened it.
  const std::string fifo = dir / "probe.cfg.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto child = probe({}, fifo);
  // Blocks until the probe opens the FIFO for reading. From here on the probe cannot finish its
  // read, as nothing has been written yet, so the SIGHUP below falls before the configuration is
  // known.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  kill(child->pid(), SIGHUP);
  const std::string body = "<probe><background daemon=\"no\"/></probe>";
  // The body is small enough for the pipe to take it in one write. The close after it is needed as
  // well: the reader sees the end of the file only when no writer is left.
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  const std::string out = dir / "stdout";
  ASSERT_TRUE(wait_for_text(out, "SIGHUP received in slave process"));
  kill(child->pid(), SIGTERM);
  EXPECT_EQ(exit_code(child->wait()), 0);
}

// A start that fails on its configuration or log file ends with 2, while a failing hook passes on
// its own code, here 5 and 4. In no case may the probe get as far as logging "running".
TEST_F(DaemonProcess, StartFailuresGiveTheirStatusAndMessage) {
  struct Case {
    const char* name;
    std::string document;  // empty: no file at all
    std::vector<std::string> options;
    int status;
    std::string err;  // expected standard error, "$" standing for "probe: " and "%" for the file
    std::string out;  // a line expected on standard output
  } cases[] = {
      {"missing", "", {}, 2, "$Can't read config file %: No such file or directory\n", ""},
      {"wrong root",
       "<other/>",
       {},
       2,
       "Bad root in config file - expected <probe>, got <other>\n$Config file % does not hold a <probe> "
       "configuration\n",
       ""},
      {"bad XML", "<probe>", {}, 2, "Bad XML in config file\n$Config file % is not valid XML\n", ""},
      {"log file",
       "<probe><log file=\"" + dir.path() + "/no/such/dir.log\"/></probe>",
       {},
       2,
       probe_program + ": Unable to open logfile " + dir.path() + "/no/such/dir.log: No such file or directory\n",
       ""},
      {"preconfigure",
       "<probe><background daemon=\"no\"/></probe>",
       {"--preconfigure", "5"},
       5,
       "",
       "Preconfigure failed: 5"},
      {"configure", "<probe><background daemon=\"no\"/></probe>", {"--configure", "4"}, 4, "", "configure as uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "case.cfg.xml";
    // The cases share one file name, so the document of the case before has to go, or "missing"
    // could find a file.
    unlink(file.c_str());
    if (!c.document.empty()) dir.write("case.cfg.xml", c.document);
    auto child = probe(c.options, file);
    EXPECT_EQ(exit_code(child->wait()), c.status);
    std::string err = c.err;
    // Only the first "$" and the first "%" are replaced, so an expected text can use each mark
    // once.
    if (const std::size_t mark = err.find('$'); mark != std::string::npos) err.replace(mark, 1, probe_program + ": ");
    if (const std::size_t mark = err.find('%'); mark != std::string::npos) err.replace(mark, 1, file);
    // The name is a plain char pointer; making a std::string of it compares the text and not the
    // addresses.
    if (c.name == std::string("bad XML")) {
      // The parser's own error line comes first.
      EXPECT_EQ(child->err().substr(child->err().find("Bad XML")), err);
    } else {
      EXPECT_EQ(child->err(), err);
    }
    if (!c.out.empty()) {
      EXPECT_NE(child->out().find(c.out), std::string::npos) << child->out();
    }
    EXPECT_EQ(child->out().find("running"), std::string::npos);
  }
}

TEST_F(DaemonProcess, WithoutArgumentsReadsTheDefaultFile) {
  // No file exists at the built-in path, so the message naming that path shows which file was
  // tried.
  ChildProcess child({probe_program}, dir.path());
  EXPECT_EQ(exit_code(child.wait()), 2);
  EXPECT_EQ(child.err(),
            probe_program + ": Can't read config file /nonexistent/probe.cfg.xml: No such file or directory\n");
}

// Stream threads are never stopped: the process must end cleanly while they
// still log.
TEST_F(DaemonProcess, ExitsCleanlyWhileItsThreadsStillLog) {
  auto child = probe({"--busy-thread", "--run-exit", "7"}, config("<background daemon=\"no\"/>"));
  // A crash at exit while the other thread logs would end the process by a signal and give -1
  // instead of 7.
  EXPECT_EQ(exit_code(child->wait()), 7);
  EXPECT_NE(child->out().find("chatter 0"), std::string::npos);
}

TEST_F(DaemonProcess, BackgroundWithoutWatchdogDetachesAndWritesItsPidFile) {
  // Without a watchdog there is no master, so the pid in the file and the pid that logs "running"
  // must be the same. The started process has returned 0 by then and is a different one.
  auto shell = probe({}, background("<watchdog restart=\"no\"/>"));
  EXPECT_EQ(exit_code(shell->wait()), 0);
  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, shell->pid());
  EXPECT_EQ(read_file(pid_file()), std::to_string(pid) + "\n");
  ASSERT_TRUE(wait_for_text(log(), "running as pid " + std::to_string(pid)));
  kill(pid, SIGTERM);
  EXPECT_EQ(exit_code(wait_for_pid(pid, 20)), 0);
  EXPECT_NE(read_file(log()).find("SIGTERM received in slave process"), std::string::npos);
}

TEST_F(DaemonProcess, PidFileIsNotWrittenThroughASymbolicLink) {
  const std::string target = dir / "target";
  // The link points to a file that does not exist. Writing through it would create that file,
  // which the access check below would notice.
  ASSERT_EQ(symlink(target.c_str(), pid_file().c_str()), 0);
  auto shell = probe({}, background("<watchdog restart=\"no\"/>"));
  EXPECT_EQ(exit_code(shell->wait()), 0);
  ASSERT_TRUE(wait_for_text(log(), "running as pid "));
  // The pid comes from the log, as this test cannot count on the pid file.
  const pid_t pid = number_after(read_file(log()), "running as pid ");
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
  kill(pid, SIGTERM);
  EXPECT_EQ(exit_code(wait_for_pid(pid, 20)), 0);
}

TEST_F(DaemonProcess, WatchdogRestartsAKilledServingProcessAndForwardsSignals) {
  auto shell = probe({"--backoff-ms", "20"}, background(""));
  EXPECT_EQ(exit_code(shell->wait()), 0);
  const pid_t master = daemon_pid();
  ASSERT_GT(master, 0);

  ASSERT_TRUE(wait_for_text(log(), "Slave process pid "));
  const pid_t first = number_after(read_file(log()), "Slave process pid ");
  // Waits until the first serving process really serves, so the kill hits a running one and not
  // one still starting.
  ASSERT_TRUE(wait_for_text(log(), "running as pid " + std::to_string(first)));
  kill(first, SIGKILL);
  ASSERT_TRUE(wait_for_text(log(), "*** Slave process " + std::to_string(first) + " died ***"));
  ASSERT_TRUE(wait_for_text(log(), "*** RESTARTING SLAVE ***"));
  const std::string after = read_file(log());
  // The log only grows, so this offset stays good for later reads. Searching from it skips the
  // line of the first serving process and finds the pid of its successor.
  const size_t restart = after.find("*** RESTARTING SLAVE ***");
  EXPECT_NE(after.find("Waiting for 1s"), std::string::npos);
  ASSERT_TRUE(
      TestSupport::wait_until([&] { return number_after(read_file(log()), "Slave process pid ", restart) > 0; }));
  const pid_t second = number_after(read_file(log()), "Slave process pid ", restart);
  EXPECT_NE(second, first);
  ASSERT_TRUE(wait_for_text(log(), "running as pid " + std::to_string(second)));

  // Both signals go to the master only; the lines logged by the serving process show that they
  // were passed on.
  kill(master, SIGHUP);
  ASSERT_TRUE(wait_for_text(log(), "reconfigure on another thread"));
  kill(master, SIGTERM);
  EXPECT_EQ(exit_code(wait_for_pid(master, 20)), 0);
  const std::string text = read_file(log());
  for (const char* line :
       {"SIGHUP received in master process", "SIGHUP received in slave process", "SIGTERM received in master process",
        "SIGTERM received in slave process", "Slave process exited OK", "Master process exiting"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // One fork for the start and one for the restart. A third would mean that the master started a
  // new process after SIGTERM.
  EXPECT_EQ(count(text, "Forking slave process"), 2u);
}

TEST_F(DaemonProcess, RestartWaitsDoubleUpToAMinute) {
  // Each serving process ends at once with code 0, which still restarts it.
  // Every wait is read from the log, so flood control is off: how many of
  // these lines fall in one second depends on the machine.
  auto shell = probe({"--backoff-ms", "1", "--run-exit", "0"},
                     config("<log file=\"" + log() + "\" level=\"3\" similar-per-second=\"0\"/><daemon><pid file=\"" +
                            pid_file() + "\"/></daemon>"));
  EXPECT_EQ(exit_code(shell->wait()), 0);
  const pid_t master = daemon_pid();
  ASSERT_GT(master, 0);
  // The first eight waits named in the log add up to 183 seconds, so the log states nominal times,
  // which --backoff-ms 1 shortens.
  ASSERT_TRUE(TestSupport::wait_until([&] { return count(read_file(log()), "Waiting for") >= 9; }, 60));
  kill(master, SIGTERM);
  EXPECT_EQ(exit_code(wait_for_pid(master, 20)), 0);

  const std::string text = read_file(log());
  std::vector<int> waits;
  for (size_t at = text.find("Waiting for "); at != std::string::npos; at = text.find("Waiting for ", at + 1))
    waits.push_back(number_after(text, "Waiting for ", at));
  // More waits may have been logged before the master ended, so only the first nine are compared.
  // After 32 the doubled value would be 64, which the limit turns into 60.
  waits.resize(9);
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_NE(text.find("exited with code 0 ***"), std::string::npos);
  EXPECT_NE(text.find(" [1]: *** Slave process "), std::string::npos);
}

TEST_F(DaemonProcess, SigtermEndsTheMasterDuringARestartWait) {
  // A wait of 600000 milliseconds is ten minutes, so it cannot run out during the test: the master
  // has to be woken by the signal. A single fork then shows that it did not restart anything on
  // its way out.
  auto shell = probe({"--backoff-ms", "600000", "--run-exit", "3"}, background(""));
  EXPECT_EQ(exit_code(shell->wait()), 0);
  const pid_t master = daemon_pid();
  ASSERT_GT(master, 0);
  ASSERT_TRUE(wait_for_text(log(), "Waiting for 1s"));
  kill(master, SIGTERM);
  EXPECT_EQ(exit_code(wait_for_pid(master, 20)), 0);
  const std::string text = read_file(log());
  EXPECT_NE(text.find("exited with code 3 ***"), std::string::npos);
  EXPECT_NE(text.find("Master process exiting"), std::string::npos);
  EXPECT_EQ(count(text, "Forking slave process"), 1u);
}

TEST_F(DaemonProcess, SigtermToTheMasterEndsItWhateverTheServingProcessReturns) {
  // The serving process answers SIGTERM with 9. Without a request to stop, an exit leads to a
  // restart whatever its code, so the master has to remember that it was told to end, and it still
  // returns 0 itself.
  auto shell = probe({"--term-exit", "9"}, background(""));
  EXPECT_EQ(exit_code(shell->wait()), 0);
  const pid_t master = daemon_pid();
  ASSERT_GT(master, 0);
  ASSERT_TRUE(wait_for_text(log(), "running as pid "));
  kill(master, SIGTERM);
  EXPECT_EQ(exit_code(wait_for_pid(master, 20)), 0);
  const std::string text = read_file(log());
  EXPECT_NE(text.find("exited with code 9 ***"), std::string::npos);
  EXPECT_NE(text.find("Master process exiting"), std::string::npos);
  EXPECT_EQ(count(text, "Forking slave process"), 1u);
}

TEST_F(DaemonProcess, FatalSignalIsReportedWithABacktraceAndEndsTheProcess) {
  struct Case {
    const char* level;
    bool report;
  } cases[] = {{"2", true}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto child = probe({"--crash"}, config(std::string("<background daemon=\"no\"/><log level=\"") + c.level + "\"/>"));
    const int status = child->wait();
    // The process must end by the signal itself and not through an exit code, so that whoever
    // started it sees the real cause.
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string out = child->out();
    if (c.report) {
      // The text runs on into "- ", so at least one entry has to follow the backtrace heading
      // directly.
      EXPECT_NE(out.find("*** Signal received in slave: segment violation (11) ***\n--- backtrace:\n- "),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("\n---\n"), std::string::npos);
    } else {
      // Level 0 writes nothing at all, the report included.
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(DaemonProcess, RootChangesGroupAndUserAfterConfigure) {
  // Only root may change to another user, so there is nothing to check otherwise. The expected
  // lines also fix the ids of nobody and nogroup at 65534, so the system must number them that
  // way.
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    std::string security;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"<security user=\"nobody\" group=\"nogroup\"/>",
       0,
       {"configure as uid 0", "Changing to group nogroup (65534)", "Changing to user nobody (65534)", "running as pid",
        "uid 65534 gid 65534"}},
      // Without a group the user's own group replaces root's, which would
      // otherwise stay.
      {"<security user=\"nobody\"/>", 0, {"Changing to user nobody (65534)", "uid 65534 gid 65534"}},
      // Refused before anything is set up, on standard error.
      {"<security group=\"no-such-group-x\"/>", 2, {probe_program + ": Can't find group no-such-group-x\n"}},
      {"<security user=\"no-such-user-x\"/>", 2, {probe_program + ": Can't find user no-such-user-x\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security);
    auto child = probe({"--run-exit", "0"}, config("<background daemon=\"no\"/>" + c.security));
    EXPECT_EQ(exit_code(child->wait()), c.status);
    const std::string out = child->out();
    // A successful run logs to standard output, while a refusal is written to standard error.
    const std::string written = c.status == 0 ? out : child->err();
    for (const std::string& line : c.lines) EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    if (c.status != 0) {
      // The configure hook must not have run when the user or group was refused.
      EXPECT_EQ(out.find("configure"), std::string::npos) << out;
    }
  }
}

// In the background the shell, not only the log, learns of a user that does
// not exist: no daemon is left restarting a serving process that cannot run.
TEST_F(DaemonProcess, RootRefusesAMissingUserBeforeDetaching) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  auto shell = probe({}, background("<security user=\"no-such-user-x\"/>"));
  EXPECT_EQ(exit_code(shell->wait()), 2);
  EXPECT_EQ(shell->err(), probe_program + ": Can't find user no-such-user-x\n");
  // No pid file means that no master was left behind after the refusal.
  EXPECT_EQ(access(pid_file().c_str(), F_OK), -1);
}

}  // namespace
