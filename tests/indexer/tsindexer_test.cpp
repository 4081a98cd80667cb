// tsindexer run as a user runs it: exit codes, and what goes to standard
// output and standard error.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

ProgramRun run_tsindexer(const std::vector<std::string>& args) {
  TestSupport::TempDir dir;
  std::vector<std::string> argv{std::string(SORVEND_BINARY_DIR) + "/tsindexer"};
  argv.insert(argv.end(), args.begin(), args.end());
  TestSupport::ChildProcess child(argv, dir.path());
  const int status = child.wait(60);
  ProgramRun run;
  if (status != -1 && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  run.out = child.out();
  run.err = child.err();
  return run;
}

const char* const banner = "Halvern MPEG2 Transport Stream indexer version 3.1.6\n";

TEST(Tsindexer, ArgumentsThatEndTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // found in standard output; "" for none at all
    const char* err;  // standard error, whole
  } cases[] = {
      {{}, 1, "Usage:\n", ""},
      {{"-v", "-n"}, 1, "Usage:\n", ""},
      {{"--help"}, 0, "Usage:\n", ""},
      {{"-z", "-?"}, 0, "Usage:\n", "Unknown option -z ignored\n"},
      {{"-f", "xyz", "in.ts"}, 2, "", "Unknown format xyz specified\n"},
      {{"-Ib", "10", "in.ts"}, 1, "", "Invalid index block size 10: must be from 37 to 16777216\n"},
      {{"-f", "hvi", "-Ip", "0", "in.ts"}, 1, "", "Invalid index precision 0: must be from 1 to 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = run_tsindexer(c.args);
    EXPECT_EQ(run.code, c.code);
    if (*c.out) {
      EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
  }
}

// The log goes to standard error at the chosen level, without time stamps;
// an input that cannot be indexed is a failure, never exit 0.
TEST(Tsindexer, LogLevelsOnAFailedRun) {
  TestSupport::TempDir dir;
  const std::string missing = dir / "missing.ts";

  const ProgramRun normal = run_tsindexer({missing});
  EXPECT_EQ(normal.code, 2);
  EXPECT_EQ(normal.err.substr(0, std::string(banner).size()), banner);
  EXPECT_GT(normal.err.size(), std::string(banner).size());  // and the reason
  EXPECT_EQ(normal.out, "");

  const ProgramRun quiet = run_tsindexer({"-q", missing});
  EXPECT_EQ(quiet.code, 2);
  EXPECT_EQ(quiet.err.find(banner), std::string::npos);
  EXPECT_FALSE(quiet.err.empty());

  const ProgramRun silent = run_tsindexer({"-q", "-q", missing});
  EXPECT_EQ(silent.code, 2);
  EXPECT_EQ(silent.err, "");
}

}  // namespace
