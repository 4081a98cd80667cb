/*
 * Starts the program with the caller's arguments, waits for it, then gathers exit code and both
 * output streams into one value for tests to check.
 */
#pragma once

// tsindexer run as a user runs it, from the build directory.

#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace Halvern::IndexGen::Testing {

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string tsindexer_program() { return std::string(SORVEND_BINARY_DIR) + "/tsindexer"; }

inline ProgramRun run_tsindexer(const std::vector<std::string>& args) {
  TestSupport::TempDir dir;
  std::vector<std::string> argv{tsindexer_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  TestSupport::ChildProcess child(argv, dir.path());
  const int status = child.wait(60);
  ProgramRun run;
  // A wait status of 0x0200 gives code 2; a run ended by a signal keeps -1, which no exit code
  // equals.
  if (status != -1 && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  run.out = child.out();
  run.err = child.err();
  return run;
}

}  // namespace Halvern::IndexGen::Testing
