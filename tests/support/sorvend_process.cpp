/*
 * Runs the server as a child process and finds the process that matters in either mode: the child
 * itself in the foreground, or the daemon named by the pid file in the background. Signals and
 * stopping go through that choice, while the log joins the child's output with the log file.
 * Starting again first stops the earlier run, and the destructor stops the last one.
 */
#include "support/sorvend_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait.h"

namespace TestSupport {

namespace {

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // Matches do not overlap, so "aa" occurs twice in "aaaa". The search advances by the length of
  // what, which must not be empty.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

SorvendProcess::~SorvendProcess() { stop(10); }

std::string SorvendProcess::foreground_config(const std::string& body) {
  return "<sorvend>\n  <background daemon=\"no\"/>\n  <log level=\"3\"/>\n" + body + "</sorvend>\n";
}

std::string SorvendProcess::background_config(const std::string& body) const {
  return "<sorvend>\n  <log level=\"3\" file=\"" + log_file() + "\"/>\n  <daemon><pid file=\"" + pid_file() +
         "\"/></daemon>\n" + body + "</sorvend>\n";
}

pid_t SorvendProcess::daemon_pid() const {
  std::string text = read_file(pid_file());
  // stoi throws on text that does not start with a number or does not fit an int; both count as no
  // daemon.
  try {
    return text.empty() ? -1 : std::stoi(text);
  } catch (...) {
    return -1;
  }
}

void SorvendProcess::start(const std::string& config) { start_on(tmp.write("config.xml", config)); }

void SorvendProcess::start_on(const std::string& config_file) {
  // This also removes the old pid file, so target() cannot take the earlier daemon for the new
  // one.
  stop(10);
  ended = false;
  process = std::make_unique<ChildProcess>(std::vector<std::string>{program, config_file}, tmp.path());
}

int SorvendProcess::wait(double seconds) {
  if (!process) return -1;
  int status = process->wait(seconds);
  if (status != -1) ended = true;
  return status;
}

pid_t SorvendProcess::target() const {
  pid_t daemon = daemon_pid();
  // Signal 0 delivers nothing and only tests that the process exists. A pid file left by a dead
  // daemon thus falls through to the child, and once that has ended too the result is -1.
  if (daemon > 0 && ::kill(daemon, 0) == 0) return daemon;
  return process && !ended ? process->pid() : -1;
}

std::string SorvendProcess::log() const { return (process ? process->out() : "") + read_file(log_file()); }

int SorvendProcess::count(const std::string& text) const { return occurrences(log(), text); }

bool SorvendProcess::wait_for(const std::string& text, double seconds) const {
  return wait_until([&] { return count(text) > 0; }, seconds);
}

bool SorvendProcess::signal(int sig) const {
  pid_t pid = target();
  return pid > 0 && ::kill(pid, sig) == 0;
}

int SorvendProcess::stop(double seconds) {
  if (!process) return -1;
  int status = -1;
  pid_t pid = target();
  if (pid > 0 && pid != process->pid()) {
    // Background mode: the daemon was reparented to this process.
    if (::kill(pid, SIGTERM) == 0) status = wait_for_pid(pid, seconds);
    if (status == -1) {
      ::kill(pid, SIGKILL);
      wait_for_pid(pid, 5);
    }
    if (!ended) process->wait(1);  // the parent that detaching left behind
  } else if (pid > 0) {
    ::kill(pid, SIGTERM);
    status = process->wait(seconds);
    if (status == -1) {
      ::kill(pid, SIGKILL);
      process->wait(5);
    }
  }
  // The process object stays, so that its output can still be read.
  ended = true;
  ::unlink(pid_file().c_str());
  // Still -1 after a SIGKILL, because the waits that follow it drop their results; a caller can so
  // tell a forced end from an orderly one.
  return status;
}

}  // namespace TestSupport
