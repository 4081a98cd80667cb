#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "foundation/mt/notifier.h"
#include "foundation/time/clock.h"
#include "foundation/xml/configuration.h"

namespace Torvex::Log {
class RateFilter;
}

namespace Torvex::Daemon {

// Base of a long-running daemon: `main` hands its command line to `start`
// on the one process object and returns its result as the exit code.
//
// Thread contract: `start` on the main thread, once. The derived class's
// `preconfigure`, `configure`, `run` and `cleanup` run on the main thread;
// `reconfigure` runs on the signal thread (SIGHUP) while `run` is active, so
// the derived class makes it safe against its own main loop. `sigterm` may
// be called from any thread; `shut_down` is atomic for that reason.
//
// SIGTERM and SIGHUP are blocked before `preconfigure` and never handled in
// a signal handler: the watchdog (master) accepts them in its single-threaded
// fork loop, and a process that runs the work accepts them on its signal
// thread. SIGINT (Ctrl-C) is taken as SIGTERM, unless the process was
// started with it ignored.
class Process {
public:
  Process(const std::string& name, const std::string& version, const std::string& default_config_file,
          const std::string& config_element, const std::string& default_log_file, const std::string& default_pid_file);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The whole life of the process; the result is its exit code.
  int start(int argc, char** argv);

  // First SIGTERM (or a direct call): sets shut_down; the master forwards it.
  void sigterm();
  // The same for the first of SIGTERM and SIGINT, logged with its name;
  // the master forwards SIGTERM.
  void shut_down_on(int signal);
  // Every SIGHUP: the master forwards it, a working process reconfigures.
  void sighup();
  // Writes the fatal-signal report; async-signal-safe.
  void log_evil(int signal);

  // The back-off waits of the fork loop are counted in this many
  // milliseconds per second (1000); tests shorten it.
  void set_backoff_unit_ms(long ms) { backoff_unit_ms = ms; }

protected:
  virtual int preconfigure() { return 0; }
  virtual int configure() { return 0; }
  virtual void reconfigure() {}
  virtual int run() = 0;
  virtual void cleanup() {}

  // Waits until shut_down is set or `clock` reaches `deadline`; whether it
  // is set. Any thread.
  bool wait_for_shut_down(const Time::Clock& clock, double deadline) {
    return shut_down_notice.wait_until(clock, deadline, [this] { return shut_down.load(); });
  }

  // Logs a warning for each element and attribute of the configuration that
  // nothing has read so far, with its line: most likely a misspelt name.
  // Any thread; call it once everything that reads the configuration has
  // been set up.
  void report_unread_config();

  std::string name;
  std::string version;
  std::string default_config_file;
  std::string config_element;
  std::string default_log_file;
  std::string default_pid_file;
  std::atomic<bool> shut_down{false};
  std::atomic<bool> shut_down_asked{false};  // the first request wins; later ones are ignored
  bool master = false;
  int slave_pid = 0;  // master only: the serving process while one runs
  XML::Configuration config;

private:
  int serve();
  void usage(std::ostream& out, const char* program) const;
  int master_loop();
  bool change_identity();
  // "user <name>" or "group <name>" for a security setting that names no
  // user or group of this machine, when run as root; "" otherwise.
  std::string missing_identity() const;
  void write_pid_file(const std::string& file);

  MT::Notifier shut_down_notice;  // shut_down has been set
  std::atomic<bool> term_seen{false};
  bool accept_interrupt = true;  // SIGINT counts as SIGTERM
  long backoff_unit_ms = 1000;
  // For the fatal-signal report, which may neither lock nor allocate.
  std::atomic<int> log_fd{-1};
  std::atomic<int> log_level{0};
  // The log's flood control while `run` has one; the serving process drops
  // the counts it inherits.
  Log::RateFilter* log_rate = nullptr;
};

// Signal entry points acting on the process whose `start` is running;
// nothing happens while there is none.
void sigterm(int signal);
void sighup(int signal);
void sigevil(int signal);

}  // namespace Torvex::Daemon
