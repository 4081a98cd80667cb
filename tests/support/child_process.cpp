/*
 * Starts a program with fork and execv, its output going to files, and reports its wait status.
 * The constructor returns once the fork is made; wait polls for the end, while out and err reread
 * the files and so show what is written so far.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait.h"

namespace TestSupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& capture_dir)
    : out_file(capture_dir + "/stdout"), err_file(capture_dir + "/stderr") {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  child = fork();
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The test runner may block signals, or ignore Ctrl-C as a background
    // job does; the daemon must start as a shell would start it in the
    // foreground.
    sigset_t none;
    sigemptyset(&none);
    // The mask and ignored signals would survive execv.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // Crash tests must not leave core files behind.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. The wait
    // status is then 127 << 8, or 32512.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A failed fork leaves -1, and kill would take that as every process it may signal. A reaped pid
  // may already belong to another process.
  if (child > 0 && !reaped) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

int ChildProcess::wait(double seconds) {
  if (child <= 0) return -1;
  int status = wait_for_pid(child, seconds);
  if (status != -1) reaped = true;
  return status;
}

std::string ChildProcess::out() const { return read_file(out_file); }

std::string ChildProcess::err() const { return read_file(err_file); }

int wait_for_pid(pid_t pid, double seconds) {
  int status = -1;
  bool done = wait_until(
      [&] {
        int s = 0;
        // Gives 0 while the process runs and -1 if it is no child of ours; both are retried until
        // time-out.
        if (waitpid(pid, &s, WNOHANG) != pid) return false;
        status = s;
        return true;
      },
      seconds);
  return done ? status : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
  // Rereads the whole file, so text written in two pieces is found.
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, seconds);
}

}  // namespace TestSupport
