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
#include <memory>
#include <set>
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

// The temporary files in `dir`, by name.
std::set<std::string> temporaries_in(const std::string& dir) {
  std::set<std::string> names;
  for (const std::string& name : files_in(dir))
    if (name.find(".tmp-") != std::string::npos) names.insert(name);
  return names;
}

// tsindexer writing the outputs `o` from a FIFO in `dir` whose writer
// stays, so that it waits for more of a slow input for as long as the test
// likes.
class SlowRun {
public:
  SlowRun(const TestSupport::TempDir& dir, const std::string& fifo_name, const Outputs& o) : fifo(dir / fifo_name) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv{Testing::tsindexer_program()};
    for (const std::string& a : output_args(o)) argv.push_back(a);
    argv.push_back(fifo);
    argv.push_back(o.index);
    child = std::make_unique<TestSupport::ChildProcess>(argv, capture.path());
    // A tsindexer that ended early fails the test rather than stopping it.
    EXPECT_TRUE(TestSupport::wait_until(
        [&] { return (in = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60))
        << child->err();
    if (in >= 0) {
      EXPECT_EQ(::fcntl(in, F_SETFL, 0), 0);
    }
  }
  ~SlowRun() { end_input(); }
  SlowRun(const SlowRun&) = delete;
  SlowRun& operator=(const SlowRun&) = delete;

  // Writes these bytes of the input; false when tsindexer took them not all.
  bool feed(const std::string& bytes) {
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (in >= 0 && sent < bytes.size()) {
      const ssize_t n = ::write(in, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::signal(SIGPIPE, old_pipe);
    return sent == bytes.size();
  }
  void end_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }

  const std::string fifo;
  TestSupport::TempDir capture;
  std::unique_ptr<TestSupport::ChildProcess> child;
  int in = -1;
};

// The size of the temporary file of the encrypted copy among `names`; 0
// while there is none.
std::uintmax_t copy_written(const std::string& dir, const std::set<std::string>& names) {
  for (const std::string& name : names)
    if (name.rfind("clip-enc.ts.tmp-", 0) == 0) return std::filesystem::file_size(dir + "/" + name);
  return 0;
}

// A run given more than the window it looks for the stream's start in, but
// not the whole stream: mid-run, its encrypted copy has grown. Its
// temporary files are those in `dir` that were not there before.
std::set<std::string> mid_run(SlowRun& run, const std::string& dir, const std::string& stream) {
  const std::set<std::string> before = temporaries_in(dir);
  EXPECT_TRUE(run.feed(stream.substr(0, 300000))) << run.child->err();
  std::set<std::string> own;
  EXPECT_TRUE(TestSupport::wait_until(
      [&] {
        own.clear();
        for (const std::string& name : temporaries_in(dir))
          if (!before.count(name)) own.insert(name);
        return copy_written(dir, own) > 0;
      },
      60))
      << run.child->err();
  return own;
}

// Killed while it waits for more of a slow input: with SIGKILL its
// temporary files stay behind under their own names, with SIGTERM or
// SIGINT they go too; never is a final name taken.
TEST(TsindexerOutput, AKilledRunLeavesNoFileUnderAFinalName) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::H264);
  ASSERT_FALSE(sample.empty());
  const std::string stream = read_file(sample);
  ASSERT_GT(stream.size(), 300000u);
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TestSupport::TempDir dir;
    const Outputs o = outputs_in(dir);
    SlowRun run(dir, "in.ts", o);
    ASSERT_GE(run.in, 0);
    EXPECT_EQ(mid_run(run, dir.path(), stream).size(), 3u);
    ASSERT_EQ(::kill(run.child->pid(), sig), 0);
    const int status = run.child->wait(60);
    run.end_input();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(present(o.index));
    EXPECT_FALSE(present(o.frames));
    EXPECT_FALSE(present(o.copy));
    EXPECT_EQ(temporaries_in(dir.path()).size(), sig == SIGKILL ? 3u : 0u);
  }
}

// What a run killed outright left goes with the next run that writes the
// same outputs, while the files of a run that still writes them stay: that
// run goes on and ends whole.
TEST(TsindexerOutput, TheNextRunRemovesWhatAKilledRunLeftButNotWhatALiveOneWrites) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::H264);
  ASSERT_FALSE(sample.empty());
  const std::string stream = read_file(sample);
  ASSERT_GT(stream.size(), 300000u);
  TestSupport::TempDir dir;
  const Outputs o = outputs_in(dir);

  // Two runs side by side, mid-run; one of them is killed.
  SlowRun killed(dir, "killed.ts", o);
  ASSERT_GE(killed.in, 0);
  const std::set<std::string> left = mid_run(killed, dir.path(), stream);
  ASSERT_EQ(left.size(), 3u);
  SlowRun live(dir, "live.ts", o);
  ASSERT_GE(live.in, 0);
  const std::set<std::string> writing = mid_run(live, dir.path(), stream);
  ASSERT_EQ(writing.size(), 3u);
  EXPECT_EQ(live.child->err().find("Removed"), std::string::npos) << live.child->err();
  ASSERT_EQ(::kill(killed.child->pid(), SIGKILL), 0);
  ASSERT_NE(killed.child->wait(60), -1);
  killed.end_input();
  EXPECT_EQ(temporaries_in(dir.path()).size(), 6u);

  std::vector<std::string> args = output_args(o);
  args.insert(args.end(), {sample, o.index});
  const Testing::ProgramRun next = Testing::run_tsindexer(args);
  ASSERT_EQ(next.code, 0) << next.err;
  for (const std::string& name : left) {
    EXPECT_FALSE(present(dir / name)) << name;
    EXPECT_NE(next.err.find("Removed " + dir / name + ", left by a run that ended before it was whole\n"),
              std::string::npos)
        << next.err;
  }
  EXPECT_EQ(temporaries_in(dir.path()), writing);
  const std::uintmax_t whole = read_file(o.index).size();
  EXPECT_GT(whole, 256u);

  ASSERT_TRUE(live.feed(stream.substr(300000))) << live.child->err();
  live.end_input();
  const int status = live.child->wait(60);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << live.child->err();
  EXPECT_EQ(live.child->err().find("Removed"), std::string::npos) << live.child->err();
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
  // Its own index, of the same input, now under the name.
  EXPECT_EQ(read_file(o.index).size(), whole);
}

// Under a file size limit the write fails with the system's reason, whether
// the caller left the limit's signal to end the process or ignored it: exit
// 2, the file named, and nothing left.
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
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(child.err().find("Can't write encrypted output file: " + o.copy + ": File too large\n"), std::string::npos)
        << child.err();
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
      {"index", {sample, "/dev/full"}, false, "Can't write output file: /dev/full: No space left on device"},
      {"HVI index",
       {"-f", "hvi", sample, "/dev/full"},
       false,
       "Can't write output file: /dev/full: No space left on device"},
      {"frame file",
       {"-IX", "/dev/full", sample, o.index},
       false,
       "Can't write output file: /dev/full: No space left on device"},
      {"encrypted copy",
       {"-e", "/dev/full", "-Ee", pem, sample, o.index},
       false,
       "Can't write encrypted output file: /dev/full: No space left on device"},
      {"index", {sample, o.index}, true, "Can't write output file: " + o.index + ": File too large"},
      {"HVI index", {"-f", "hvi", sample, o.index}, true, "Can't write output file: " + o.index + ": File too large"},
      {"frame file",
       {"-IX", o.frames, sample, "/dev/null"},
       true,
       "Can't write output file: " + o.frames + ": File too large"},
      {"encrypted copy",
       {"-e", o.copy, "-Ee", pem, sample, "/dev/null"},
       true,
       "Can't write encrypted output file: " + o.copy + ": File too large"},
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
