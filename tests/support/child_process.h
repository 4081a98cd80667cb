#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport {

// A program run as a real child process, its standard output and error
// captured in files. The test process becomes a child subreaper, so that a
// daemon that detaches from the child is reparented here and can be waited
// for too. Destroying the object kills and reaps what it started.
class ChildProcess {
public:
  // `capture_dir` receives "stdout" and "stderr".
  ChildProcess(const std::vector<std::string>& argv, const std::string& capture_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child; }
  // The wait status once the child has ended within `seconds`, else -1.
  int wait(double seconds = 20);
  std::string out() const;
  std::string err() const;

private:
  pid_t child = -1;
  bool reaped = false;
  std::string out_file, err_file;
};

// Waits up to `seconds` for `pid`, a child or an orphan reparented to this
// process; the wait status, or -1 on time-out.
int wait_for_pid(pid_t pid, double seconds);

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// Waits until `text` appears in the file; false on time-out.
bool wait_for_text(const std::string& path, const std::string& text, double seconds = 20);

}  // namespace TestSupport
