/*
 * Tests the path of a log message from formatted text to output. A stream cuts text into messages
 * at newlines and hands them to a channel; filters drop or rewrite a message on its way to the
 * next channel, and a distributor passes one message through its channels in order. The stream
 * channel at the end escapes control characters and writes lines. The tests with threads check
 * that lines stay whole and that cancelling a writer stuck in output leaves no lock held and the
 * stream still usable.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log/distributor.h"
#include "foundation/log/escape.h"
#include "foundation/log/level_filter.h"
#include "foundation/log/pattern_filter.h"
#include "foundation/log/stream.h"
#include "foundation/log/stream_channel.h"
#include "foundation/log/timestamp_filter.h"
#include "foundation/mt/condition.h"
#include "support/function_thread.h"
#include "support/recording_channel.h"
#include "support/scoped_time_zone.h"
#include "support/wait.h"

using namespace Torvex::Log;
using TestSupport::RecordingChannel;

namespace {

std::vector<std::string> texts(const RecordingChannel& channel) {
  std::vector<std::string> out;
  for (const Message& m : channel.messages) out.push_back(m.text);
  return out;
}

// The stamp of a UTC calendar time plus a fraction of a second.
Torvex::Time::Stamp utc(int year, int month, int day, int hour, int min, int sec, double fraction) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone is; the constant then moves the count
  // from the 1970 epoch to the stamp's own.
  const uint64_t seconds = static_cast<uint64_t>(timegm(&t)) + Torvex::Time::Stamp::POSIX_EPOCH_SECONDS;
  // Whole seconds go in the upper 32 bits and the fraction, in units of 2^-32 second, in the
  // lower: 0.5 becomes 2147483648.
  return Torvex::Time::Stamp((seconds << 32) + static_cast<uint64_t>(fraction * 4294967296.0));
}

}  // namespace

TEST(LogStream, NewlineCompletesEachMessageAndUnfinishedTextIsDropped) {
  RecordingChannel channel;
  {
    Stream stream(channel, SUMMARY);
    stream << "a" << 'b' << "\n";
    stream << "c" << std::endl;
    // Each newline completes a message, so the second one yields the empty text that ends the
    // expected list.
    stream << "x = " << 42 << "\n\n";
    stream << "never finished";
    // Flushing does not complete a message: the text without a newline appears neither now nor
    // when the stream is destroyed.
    stream.flush();
  }
  EXPECT_EQ(texts(channel), (std::vector<std::string>{"ab", "c", "x = 42", ""}));
  for (const Message& m : channel.messages) {
    EXPECT_EQ(m.level, SUMMARY);
    EXPECT_TRUE(m.timestamp.valid());
  }
}

TEST(LogFilters, LevelDecidesWhatPasses) {
  struct Case {
    int max_level;
    std::vector<std::string> passed;
  } cases[] = {{0, {}}, {2, {"error", "summary"}}, {3, {"error", "summary", "detail"}}};
  for (const Case& c : cases) {
    RecordingChannel sink;
    // A message passes when its level is at most the limit. With a limit of 2, error (1) and
    // summary (2) pass and detail (3) is dropped.
    LevelFilter filter(sink, c.max_level);
    Stream error(filter, ERROR), summary(filter, SUMMARY), detail(filter, DETAIL);
    error << "error\n";
    summary << "summary\n";
    detail << "detail\n";
    EXPECT_EQ(texts(sink), c.passed) << "level " << c.max_level;
  }
}

TEST(LogFilters, PatternPassesMatchingTextOnly) {
  RecordingChannel sink;
  PatternFilter filter(sink, "Stream *#[0-9]*");
  Stream stream(filter, SUMMARY);
  // The second line fails on its lower-case s, the third because no digit follows the #.
  stream << "Stream rtsp#12 (ab) started\nstream rtsp#12\nStream http#x\n";
  EXPECT_EQ(texts(sink), (std::vector<std::string>{"Stream rtsp#12 (ab) started"}));
}

TEST(TimestampPrefix, ExpandsLevelSecondsAndStrftime) {
  // Pins the local zone to UTC, so the expanded prefix shows the same calendar values that utc()
  // was given, wherever the test runs.
  TestSupport::ScopedTimeZone utc_zone("UTC");
  // %*S gives the seconds with three decimals and %*L the level as a number; the other conversions
  // are those of strftime.
  const std::string standard = "%a %d %b %H:%M:%*S [%*L]: ";
  struct Case {
    std::string format;
    Torvex::Time::Stamp stamp;
    int level;
    std::string prefix;
  } cases[] = {
      {standard, utc(2026, 12, 14, 1, 53, 7, 0.1234), SUMMARY, "Mon 14 Dec 01:53:07.123 [2]: "},
      {standard, utc(2026, 12, 14, 1, 53, 59, 0.9996), ERROR, "Mon 14 Dec 01:53:60.000 [1]: "},
      {"%Y-%m-%d ", utc(2024, 2, 29, 23, 0, 0, 0), DETAIL, "2024-02-29 "},
      {"[%*L/%*L] ", utc(2026, 1, 1, 0, 0, 0, 0), DETAIL, "[3/3] "},
      {"", utc(2026, 1, 1, 0, 0, 0, 0), SUMMARY, ""},
      {std::string(79, 'x'), utc(2026, 1, 1, 0, 0, 0, 0), SUMMARY, std::string(79, 'x')},
      {std::string(80, 'x'), utc(2026, 1, 1, 0, 0, 0, 0), SUMMARY, ""},
  };
  // The seconds are rounded without a carry into the minute, so 59.9996 prints as 60.000. A prefix
  // of 79 characters is kept whole, while one of 80 is left out altogether and the text still
  // passes.
  for (const Case& c : cases) {
    RecordingChannel sink;
    TimestampFilter filter(sink, c.format);
    Message message{c.level, c.stamp, "text"};
    filter.log(message);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, c.prefix + "text") << c.format;
  }
}

TEST(LogDistributor, PassesOneMessageAlongEveryChannelInOrder) {
  Distributor distributor;
  RecordingChannel plain, twice;
  TimestampFilter stamped(plain, "[%*L] ");
  distributor.connect(&stamped);
  distributor.connect(&twice);
  // A channel connected twice gets each message twice.
  distributor.connect(&twice);
  Stream stream(distributor, ERROR);
  stream << "hello\n";
  // The prefix written by the first channel reaches the later ones.
  EXPECT_EQ(texts(plain), (std::vector<std::string>{"[1] hello"}));
  EXPECT_EQ(texts(twice), (std::vector<std::string>{"[1] hello", "[1] hello"}));
  // One call removes both connections: twice stays at two messages while plain receives its
  // second.
  distributor.disconnect(&twice);
  stream << "again\n";
  EXPECT_EQ(twice.messages.size(), 2u);
  EXPECT_EQ(plain.messages.size(), 2u);
}

TEST(LogEscape, OutsideTextCannotForgeALine) {
  struct Case {
    std::string in;
    bool backslashes;
    std::string out;
  } cases[] = {
      {"GET /a HTTP/1.0", true, "GET /a HTTP/1.0"},
      {"x\nMon 14 Dec 01:53:07.123 [1]: forged", true, "x\\nMon 14 Dec 01:53:07.123 [1]: forged"},
      {"a\r\tb\x1b[2J\x7f", true, "a\\r\\tb\\x1b[2J\\x7f"},
      {"back\\slash \xc3\xa9", true, "back\\\\slash \xc3\xa9"},
      {"back\\slash", false, "back\\slash"},
      {std::string("nul\0x", 5), false, "nul\\x00x"},
      {"Duration:\t3\tseconds\r", false, "Duration:\t3\tseconds\\r"},
  };
  // The flag says whether backslashes are doubled, which lets a reader tell an escaped newline
  // from a literal backslash and n. With it tabs are escaped as well; without it they stay. The
  // UTF-8 bytes above 0x7f pass unchanged, and the NUL row gives its length because the literal
  // would otherwise end there.
  for (const Case& c : cases) EXPECT_EQ(escape(c.in, c.backslashes), c.out);

  std::ostringstream out;
  StreamChannel channel(out);
  Message message{ERROR, Torvex::Time::Stamp::now(), "evil\rline"};
  // The channel escapes and adds the newline itself, so it is handed the raw text.
  channel.log(message);
  EXPECT_EQ(out.str(), "evil\\rline\n");
}

TEST(LogDistributor, ManyThreadsWriteWholeLines) {
  std::ostringstream out;
  StreamChannel channel(out);
  logger.connect(&channel);
  constexpr int threads = 8, lines = 200;
  {
    std::vector<std::unique_ptr<TestSupport::FunctionThread>> writers;
    for (int t = 0; t < threads; ++t) {
      writers.push_back(std::make_unique<TestSupport::FunctionThread>([t] {
        // Each thread puts its lines together from several pieces in its own set, so only finished
        // messages meet in the shared channel.
        StreamSet log;
        for (int i = 0; i < lines; ++i) log.summary << "thread " << t << " line " << i << " end\n";
      }));
      ASSERT_TRUE(writers.back()->start());
    }
    // The writers must be done before the channel is disconnected and its output read.
    for (auto& w : writers) ASSERT_TRUE(TestSupport::wait_until([&] { return !w->is_active(); }));
  }
  logger.disconnect(&channel);

  std::set<std::string> expected;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < lines; ++i)
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
  std::istringstream in(out.str());
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    // A mixed-up line would not be among the expected ones, and a lost line would leave seen short
    // of 8 x 200 = 1600.
    EXPECT_TRUE(expected.count(line)) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), expected.size());
}

namespace {

// A channel whose output has stalled for good.
class StalledChannel : public Channel {
public:
  // Announces that a writer is inside, then waits on a condition that no test signals. The thread
  // can therefore end only by cancellation, at a point where it holds the lock.
  void log(Message&) override {
    Torvex::MT::Mutex::Lock guard(mutex);
    entered.signal();
    never.wait();
  }
  Torvex::MT::Condition entered, never;
};

}  // namespace

// A thread stuck in a write and then cancelled must not leave the chain locked.
TEST(LogDistributor, CancelledWriterReleasesTheChain) {
  Distributor distributor;
  StalledChannel stalled;
  distributor.connect(&stalled);
  TestSupport::FunctionThread writer([&] {
    Stream stream(distributor, ERROR);
    stream << "stuck\n";
  });
  ASSERT_TRUE(writer.start());
  // Cancelling before the writer is inside the channel would not test the locked state.
  stalled.entered.wait();
  writer.cancel();
  // This call and the write below would hang if the cancelled thread had left the chain locked.
  distributor.disconnect(&stalled);
  RecordingChannel sink;
  distributor.connect(&sink);
  Stream stream(distributor, ERROR);
  stream << "after\n";
  EXPECT_EQ(texts(sink), (std::vector<std::string>{"after"}));
}

namespace {

// An output whose first flush stalls for good, as a full pipe would.
class StallingBuf : public std::stringbuf {
public:
  Torvex::MT::Condition entered, never;

protected:
  // Runs when the stream is flushed. The flag is set before the wait, since a cancelled call does
  // not come back to set it, and it lets the next writer's flush go through.
  int sync() override {
    if (!stalled) {
      stalled = true;
      entered.signal();
      never.wait();
    }
    return std::stringbuf::sync();
  }

private:
  bool stalled = false;
};

}  // namespace

// Cancelling a writer stuck in the stream is not a failure of the stream:
// the lines written after it must still arrive.
TEST(LogStreamChannel, CancelledWriterDoesNotSilenceTheStream) {
  StallingBuf buffer;
  std::ostream out(&buffer);
  StreamChannel channel(out);
  TestSupport::FunctionThread writer([&] {
    Message message{ERROR, Torvex::Time::Stamp::now(), "stuck"};
    channel.log(message);
  });
  ASSERT_TRUE(writer.start());
  buffer.entered.wait();
  writer.cancel();
  Message message{ERROR, Torvex::Time::Stamp::now(), "after"};
  channel.log(message);
  // "stuck" is there because its text reached the buffer before the flush stalled. An iostream
  // sets badbit when an exception passes through its output functions and then ignores further
  // output; "after" shows that the channel does not stay in that state.
  EXPECT_EQ(buffer.str(), "stuck\nafter\n");
}
