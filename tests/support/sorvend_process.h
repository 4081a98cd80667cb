#pragma once

// `sorvend` from the build directory as a real process, on a configuration
// written into a fresh temporary directory. Whatever it started (in background
// mode the detached watchdog too) is stopped when the object goes.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace TestSupport {

#ifdef SORVEND_BINARY_DIR
// The program built beside the test programs (the macro is theirs only).
inline std::string sorvend_program() { return SORVEND_BINARY_DIR "/sorvend"; }
#endif

class SorvendProcess {
public:
  explicit SorvendProcess(const std::string& program_) : program(program_) {}
  ~SorvendProcess();
  SorvendProcess(const SorvendProcess&) = delete;
  SorvendProcess& operator=(const SorvendProcess&) = delete;

  const TempDir& dir() const { return tmp; }
  // A foreground server logging every level to standard output; body goes
  // inside the root element.
  static std::string foreground_config(const std::string& body);
  // A background server whose log and pid files lie in dir().
  std::string background_config(const std::string& body) const;
  std::string log_file() const { return tmp / "sorvend.log"; }
  std::string pid_file() const { return tmp / "sorvend.pid"; }
  // The process id in the pid file, or -1.
  pid_t daemon_pid() const;

  // Writes config.xml and starts the program on it.
  void start(const std::string& config);
  // Starts the program on a configuration file as it stands.
  void start_on(const std::string& config_file);
  // The wait status of the process started last once it has ended, else -1.
  int wait(double seconds = 20);

  pid_t pid() const { return process ? process->pid() : -1; }
  // Standard output (the foreground log) plus, in background mode, the log file.
  std::string log() const;
  std::string errors() const { return process ? process->err() : ""; }
  bool wait_for(const std::string& text, double seconds = 20) const;
  int count(const std::string& text) const;

  // Sends sig to the started process, or in background mode to the daemon
  // named by the pid file.
  bool signal(int sig) const;
  // SIGTERM and the wait status of the exit; -1 when the process had to be
  // killed or nothing ran. What it wrote stays readable.
  int stop(double seconds = 20);

private:
  pid_t target() const;

  std::string program;
  TempDir tmp;
  std::unique_ptr<ChildProcess> process;
  bool ended = false;  // the started process has been reaped or stopped
};

}  // namespace TestSupport
