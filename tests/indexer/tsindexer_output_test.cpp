// tsindexer's outputs are whole or absent: a run that ends before its input
// did, killed, stopped or out of room, leaves no file under the name of an
// index, frame file or encrypted copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"
#include "tsindexer_program.h"

namespace Halvern::IndexGen {
namespace {

using TestSupport::read_file;

struct Outputs {
  std::string index, frames, copy;
};

Outputs outputs_in(const TestSupport::TempDir& dir) {
  return {dir / "clip.hvi2", dir / "clip.hvf", dir / "clip-enc.ts"};
}

std::vector<std::string> output_args(const Outputs& o) {
  return {"-IX", o.frames, "-e", o.copy, "-Ee", TestSupport::TestPKI::get().path("client.pem")};
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The size of the temporary file of the encrypted copy; 0 while there is none.
std::uintmax_t copy_written(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind("clip-enc.ts.tmp-", 0) == 0) return entry.file_size();
  return 0;
}

// Killed while it waits for more of a slow input (a FIFO whose writer stays):
// with SIGKILL its temporary files stay behind under their own names, with
// SIGTERM or SIGINT they go too; never is a final name taken.
TEST(TsindexerOutput, AKilledRunLeavesNoFileUnderAFinalName) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::H264);
  ASSERT_FALSE(sample.empty());
  const std::string stream = read_file(sample);
  ASSERT_GT(stream.size(), 300000u);
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TestSupport::TempDir dir, capture;
    const std::string fifo = dir / "in.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Outputs o = outputs_in(dir);
    std::vector<std::string> argv{Testing::tsindexer_program()};
    for (const std::string& a : output_args(o)) argv.push_back(a);
    argv.push_back(fifo);
    argv.push_back(o.index);
    TestSupport::ChildProcess child(argv, capture.path());
    // Once tsindexer reads its input: more than the window it looks for the
    // stream's start in, but not the whole stream. A tsindexer that ended
    // early fails the test rather than stopping it.
    int in = -1;
    ASSERT_TRUE(TestSupport::wait_until(
        [&] { return (in = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60))
        << child.err();
    ASSERT_EQ(::fcntl(in, F_SETFL, 0), 0);
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (sent < 300000) {
      const ssize_t n = ::write(in, stream.data() + sent, 300000 - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::signal(SIGPIPE, old_pipe);
    ASSERT_EQ(sent, 300000u) << child.err();
    // Mid-run: the encrypted copy has grown.
    EXPECT_TRUE(TestSupport::wait_until([&] { return copy_written(dir.path()) > 0; }, 60)) << child.err();
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    const int status = child.wait(60);
    ::close(in);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(present(o.index));
    EXPECT_FALSE(present(o.frames));
    EXPECT_FALSE(present(o.copy));
    const std::vector<std::string> left = files_in(dir.path());
    if (sig == SIGKILL) {
      EXPECT_GT(left.size(), 1u);  // the temporary files
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"in.ts"});
    }
  }
}

// Out of room (a file size limit): whether the write fails (the signal of the
// limit ignored) or the signal ends the run, nothing is left.
TEST(TsindexerOutput, OutOfRoomLeavesNothing) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::H264);
  ASSERT_FALSE(sample.empty());
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ");
    TestSupport::TempDir dir, capture;
    const Outputs o = outputs_in(dir);
    // 200 KiB: less than the encrypted copy, more than the captures.
    const std::string limit = std::string(ignored ? "trap '' XFSZ; " : "") + "ulimit -f 200; exec \"$0\" \"$@\"";
    std::vector<std::string> argv{"/bin/bash", "-c", limit, Testing::tsindexer_program()};
    for (const std::string& a : output_args(o)) argv.push_back(a);
    argv.push_back(sample);
    argv.push_back(o.index);
    TestSupport::ChildProcess child(argv, capture.path());
    const int status = child.wait(60);
    if (ignored) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 2);
      EXPECT_NE(child.err().find("Can't write encrypted output file " + o.copy), std::string::npos) << child.err();
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

// tsindexer run with its regular files limited to 1 KiB, the signal of the
// limit ignored, so that the write itself fails (/dev/null has no limit).
Testing::ProgramRun run_limited(const std::vector<std::string>& args) {
  TestSupport::TempDir capture;
  std::vector<std::string> argv{"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"",
                                Testing::tsindexer_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  TestSupport::ChildProcess child(argv, capture.path());
  const int status = child.wait(60);
  Testing::ProgramRun run;
  if (status != -1 && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  run.err = child.err();
  return run;
}

// A write that fails says why, as the system gave it, for each output,
// whether the device is full or the file reached its size limit: exit 2,
// and no output left under its name.
TEST(TsindexerOutput, AFailedWriteGivesTheSystemsReason) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  const std::string pem = TestSupport::TestPKI::get().path("client.pem");
  TestSupport::TempDir dir;
  const Outputs o = outputs_in(dir);
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool limited;  // else the full device
    std::string logged;
  } cases[] = {
      {"index", {sample, "/dev/full"}, false, "Can't write index file /dev/full: No space left on device"},
      {"HVI index",
       {"-f", "hvi", sample, "/dev/full"},
       false,
       "Can't write index file /dev/full: No space left on device"},
      {"frame file",
       {"-IX", "/dev/full", sample, o.index},
       false,
       "Can't write frame file /dev/full: No space left on device"},
      {"encrypted copy",
       {"-e", "/dev/full", "-Ee", pem, sample, o.index},
       false,
       "Can't write encrypted output file /dev/full: No space left on device"},
      {"index", {sample, o.index}, true, "Can't write index file " + o.index + ": File too large"},
      {"HVI index", {"-f", "hvi", sample, o.index}, true, "Can't write index file " + o.index + ": File too large"},
      {"frame file",
       {"-IX", o.frames, sample, "/dev/null"},
       true,
       "Can't write frame file " + o.frames + ": File too large"},
      {"encrypted copy",
       {"-e", o.copy, "-Ee", pem, sample, "/dev/null"},
       true,
       "Can't write encrypted output file " + o.copy + ": File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.limited ? ", size limit" : ", device full"));
    // Errors only: the limit holds for what it writes to standard error too.
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Testing::ProgramRun run = c.limited ? run_limited(args) : Testing::run_tsindexer(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.logged + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Stream failed"), std::string::npos) << run.err;
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

// A run that succeeds replaces what was there; one that fails leaves it.
TEST(TsindexerOutput, OlderOutputsStayUntilReplaced) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  const Outputs o = outputs_in(dir);
  for (const std::string& path : {o.index, o.frames, o.copy})
    dir.write(std::filesystem::path(path).filename(), "older");
  std::vector<std::string> args = output_args(o);
  args.insert(args.end(), {"-O", dir / "missing.ts", sample, o.index});
  EXPECT_EQ(Testing::run_tsindexer(args).code, 7);
  for (const std::string& path : {o.index, o.frames, o.copy}) EXPECT_EQ(read_file(path), "older") << path;
  args.erase(args.end() - 4, args.end() - 2);
  const Testing::ProgramRun run = Testing::run_tsindexer(args);
  ASSERT_EQ(run.code, 0) << run.err;
  for (const std::string& path : {o.index, o.frames, o.copy}) EXPECT_GT(read_file(path).size(), 188u) << path;
  EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

}  // namespace
}  // namespace Halvern::IndexGen
