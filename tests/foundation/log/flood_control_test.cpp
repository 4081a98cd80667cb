/*
 * Tests three means against floods of log lines: a key that is equal for lines differing only in
 * digit runs, a tally that admits each text once, and a channel filter that passes a burst per
 * kind and period. The tally acts on a thread's error lines while a scope is open. The filter
 * tests run on a fake clock: a line stamped by it goes into the filter, and the recording channel
 * behind shows what came out and in which order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/log/kind.h"
#include "foundation/log/rate_filter.h"
#include "foundation/log/stream.h"
#include "foundation/log/tally.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_channel.h"

using namespace Torvex::Log;

namespace {

TEST(LogKind, DigitRunsMakeOneKind) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"RTSP: 127.0.0.1:40000 disconnected", "RTSP: 10.1.2.3:5 disconnected", true},
      {"RTSP error: 501 Not Implemented", "RTSP error: 454 Session not found", false},
      {"Corrupt HTTP message", "Corrupt HTTP message", true},
      {"a1b", "a12345b", true},
      {"a1b", "a1c", false},
      {"", "", true},
  };
  // Compares keys only with each other, so their format is left open. In the first row 40000 and 5
  // are one digit run each and count as equal, while the 501 and 454 lines differ by their words.
  for (const Case& c : cases) EXPECT_EQ(kind_of(c.a) == kind_of(c.b), c.same) << c.a << " / " << c.b;
}

TEST(LogTally, LogsEachTextOnceAndCountsItsRepeats) {
  Tally tally;
  EXPECT_TRUE(tally.admit("RTSP error: 501 Not Implemented"));
  EXPECT_FALSE(tally.admit("RTSP error: 501 Not Implemented"));
  EXPECT_FALSE(tally.admit("RTSP error: 501 Not Implemented"));
  EXPECT_TRUE(tally.admit("Corrupt HTTP message, but not EOF - ignoring"));
  // Three calls with the first text make one admission and two repeats; the other text was seen
  // once and adds nothing.
  EXPECT_EQ(tally.suppressed_count(), 2);
  EXPECT_EQ(tally.suppressed(), "2 x RTSP error: 501 Not Implemented");
}

// Lines that differ only in their numbers tell different things: two
// destinations refused are two lines.
TEST(LogTally, LinesThatDifferOnlyInDigitsAreEachLogged) {
  Tally tally;
  EXPECT_TRUE(tally.admit("Stream start to 127.0.0.5:5000 refused"));
  EXPECT_TRUE(tally.admit("Stream start to 127.0.0.6:5000 refused"));
  EXPECT_TRUE(tally.admit("RTSP error: 502 Not Implemented"));
  EXPECT_TRUE(tally.admit("RTSP error: 501 Not Implemented"));
  EXPECT_FALSE(tally.admit("Stream start to 127.0.0.6:5000 refused"));
  EXPECT_EQ(tally.suppressed(), "1 x Stream start to 127.0.0.6:5000 refused");
}

TEST(LogTally, KindsPastTheLimitShareOneCount) {
  Tally tally;
  // Runs of x of growing length make MAX_KINDS different texts, which fill the tally exactly, and
  // the last of them is still admitted.
  for (std::size_t i = 0; i < Tally::MAX_KINDS; ++i) EXPECT_TRUE(tally.admit("kind " + std::string(i + 1, 'x')));
  // With the tally full, a new text is refused even at first sight. The two refused texts differ
  // but share one entry with a count of 2.
  EXPECT_FALSE(tally.admit("yet another kind"));
  EXPECT_FALSE(tally.admit("and another"));
  EXPECT_EQ(tally.suppressed(), "2 x other errors");
}

// Error lines of a thread with a tally scope reach the log only as the tally
// admits them; other levels and other threads are not touched.
TEST(LogTally, ScopeFiltersOnlyItsThreadsErrorLines) {
  TestSupport::LogCapture capture;
  Tally tally;
  {
    Tally::Scope scope(tally);
    for (int i = 0; i < 3; ++i) {
      Error() << "bad request" << std::endl;
      Summary() << "summary " << i << std::endl;
    }
    // The scope belongs to the test's thread. This thread has none, so its line is logged although
    // the tally already knows the text.
    std::thread other([] { Error() << "bad request" << std::endl; });
    other.join();
  }
  Error() << "bad request" << std::endl;
  EXPECT_EQ(capture.count("bad request", ERROR), 3);  // the first, the other thread's, after the scope
  EXPECT_EQ(capture.count("summary", SUMMARY), 3);
  EXPECT_EQ(tally.suppressed_count(), 2);
}

class RateFilterTest : public ::testing::Test {
protected:
  // Takes the stamp from the same clock the filter is given, so both move only when a test
  // advances it.
  Message line(const std::string& text, int level = ERROR) { return Message{level, clock.wall(), text}; }
  std::vector<std::string> texts() {
    std::vector<std::string> all;
    for (const Message& m : out.messages) all.push_back(m.text);
    return all;
  }

  TestSupport::FakeClock clock;
  TestSupport::RecordingChannel out;
};

TEST_F(RateFilterTest, PassesABurstPerKindAndReportsTheRestAfterThePeriod) {
  // With a burst of 2, clients 0 and 1 pass and 2 to 4 are held back. "something else" is a kind
  // of its own with its own burst.
  RateFilter filter(out, 2, clock);
  for (int i = 0; i < 5; ++i) {
    Message m = line("client 10.0.0." + std::to_string(i) + " refused");
    filter.log(m);
  }
  Message other = line("something else");
  filter.log(other);
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"client 10.0.0.0 refused", "client 10.0.0.1 refused", "something else"}));
  // Ends the period. The next line of the kind first brings out the report, which carries the text
  // and level of the last line held back, and then passes itself: three earlier messages plus
  // these two make five.
  clock.advance(1.0);
  Message again = line("client 10.0.0.9 refused", SUMMARY);
  filter.log(again);
  ASSERT_EQ(out.messages.size(), 5u);
  EXPECT_EQ(out.messages[3].text, "(3 similar lines suppressed) client 10.0.0.4 refused");
  EXPECT_EQ(out.messages[3].level, ERROR);
  EXPECT_EQ(out.messages[4].text, "client 10.0.0.9 refused");
}

TEST_F(RateFilterTest, ReportsAQuietKindAtTheNextLineOrWhenItGoes) {
  {
    RateFilter filter(out, 1, clock);
    for (int i = 0; i < 3; ++i) {
      Message m = line("flood " + std::to_string(i));
      filter.log(m);
    }
    clock.advance(2.0);
    Message unrelated = line("unrelated");
    // A line of another kind is enough to release the report, which goes out ahead of it.
    filter.log(unrelated);
    EXPECT_EQ(texts(), (std::vector<std::string>{"flood 0", "(2 similar lines suppressed) flood 2", "unrelated"}));
    // In the new period flood 0 passes and flood 1 is held back. No line follows, so the report
    // has to come from the filter's destructor.
    for (int i = 0; i < 2; ++i) {
      Message m = line("flood " + std::to_string(i));
      filter.log(m);
    }
  }
  EXPECT_EQ(out.messages.back().text, "(1 similar lines suppressed) flood 1");
}

// A forked serving process inherits the master's counts; the master
// reports them, so the child's copy must go without a word.
TEST_F(RateFilterTest, ForgottenCountsAreNeverReported) {
  {
    RateFilter filter(out, 1, clock);
    for (int i = 0; i < 3; ++i) {
      Message m = line("restart " + std::to_string(i));
      filter.log(m);
    }
    // Two lines are pending here. Neither the line after the period nor the destructor may mention
    // them.
    filter.forget();
    clock.advance(2.0);
    Message next = line("restart 9");
    filter.log(next);
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{"restart 0", "restart 9"}));
}

TEST_F(RateFilterTest, BurstZeroPassesEverything) {
  // Zero switches the limit off; it does not mean that nothing passes.
  RateFilter filter(out, 0, clock);
  for (int i = 0; i < 50; ++i) {
    Message m = line("same");
    filter.log(m);
  }
  EXPECT_EQ(out.messages.size(), 50u);
}

}  // namespace
