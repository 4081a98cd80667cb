// Who gets an HLS session's stream, event by event: each case is a script
// of requests and stream events, with the verdicts and turns that must
// follow each step.
#include "control/hls_hand_over.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace HLSHandOverTest {

using Halvern::Streamer::HLSHandOver;
using Verdict = HLSHandOver::Verdict;
using Step = HLSHandOver::Step;

// Connections.
constexpr int A = 11;
constexpr int B = 12;
constexpr int C = 13;

struct Act {
  enum Kind {
    REQUEST,
    ANSWERED,  // the worker sent the head of an ANSWER
    PLAYED,    // `at`: the seconds its data last beyond a target duration
    REPLACED,
    TURN_FAILED,
    WITHDRAW,
    ENDED,
    DATA_ENDED,
    FAILED,
    STOPPED_OUTSIDE,
    CLOSED,
    CLOSED_PLAYED_OUT,  // the connection closed after the stream had sent all of its segment
    EXPIRE,
    HAND_OVER_DUE,
    RELEASE_DUE,
    STOPPED,
  } kind;
  HLSHandOver::Ticket ticket = 0;
  int connection = -1;
  int seq = 0;
  int variant = -1;
  double at = 0;
};

struct Seen {
  HLSHandOver::Ticket ticket;
  Verdict verdict;
  std::optional<Step> step = {};  // for a TURN
  bool move = false;
};

struct Line {
  Act act;
  std::vector<Seen> then;
  int released = -1;  // the connection the act released; -1: none
  bool broken = false;
  std::optional<bool> due = {};   // RELEASE_DUE's answer
  std::optional<bool> told = {};  // whether the stream's end or failure has been told
};

Act request(HLSHandOver::Ticket ticket, int connection, int seq, int variant = -1, double at = 0) {
  return {Act::REQUEST, ticket, connection, seq, variant, at};
}
Act on(Act::Kind kind, HLSHandOver::Ticket ticket = 0) { return {kind, ticket}; }
Act at(Act::Kind kind, double when) { return {kind, 0, -1, 0, -1, when}; }
Act played_longer(HLSHandOver::Ticket ticket, double seconds) { return {Act::PLAYED, ticket, -1, 0, -1, seconds}; }
Act closed(int connection) { return {Act::CLOSED, 0, connection}; }
Act closed_played_out(int connection) { return {Act::CLOSED_PLAYED_OUT, 0, connection}; }
Seen turn(HLSHandOver::Ticket ticket, Step step, bool move = false) { return {ticket, Verdict::TURN, step, move}; }

struct Script {
  const char* name;  // as the test's name
  std::vector<Line> lines;
  bool idle_at_end;
};

void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }

HLSHandOver::Release perform(HLSHandOver& hand_over, const Act& act, std::optional<bool>& due) {
  switch (act.kind) {
    case Act::REQUEST: return hand_over.request(act.ticket, act.connection, act.seq, act.variant, act.at);
    case Act::ANSWERED: hand_over.answered(act.ticket); return {};
    case Act::PLAYED: hand_over.played(act.ticket, act.at); return {};
    case Act::REPLACED: hand_over.replaced(act.ticket); return {};
    case Act::TURN_FAILED: hand_over.turn_failed(act.ticket, act.at); return {};
    case Act::WITHDRAW: return hand_over.withdraw(act.ticket, act.at);
    case Act::ENDED: return hand_over.ended(false, act.at);
    case Act::DATA_ENDED: return hand_over.ended(true, act.at);
    case Act::FAILED: return hand_over.failed(act.at);
    case Act::STOPPED_OUTSIDE: return hand_over.stopped_outside(act.at);
    case Act::CLOSED: return hand_over.connection_closed(act.connection, act.at, false);
    case Act::CLOSED_PLAYED_OUT: return hand_over.connection_closed(act.connection, act.at, true);
    case Act::EXPIRE: return hand_over.expire(act.at);
    case Act::HAND_OVER_DUE: due = hand_over.hand_over_due(act.at); return {};
    case Act::RELEASE_DUE: due = hand_over.release_due(act.at); return {};
    case Act::STOPPED: hand_over.stopped(act.at); return {};
  }
  return {};
}

const Script scripts[] = {
    {"OneConnectionPlaysOnAndSeeksOnlyOnAJump",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {turn(1, Step::START)}},
         {on(Act::ENDED), {{1, Verdict::UNKNOWN}}, A},
         {request(2, A, 1), {turn(2, Step::PLAY_ON)}},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {}, A},
         {request(3, A, 7), {turn(3, Step::SEEK)}},
     },
     false},
    {"FetchesAheadAreAnsweredAtOnceTwoAtMostAndFollowInTurn",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {{2, Verdict::WAIT}}},
         {request(3, C, 2), {{3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {request(4, A, 3), {{4, Verdict::WAIT}}},  // A still carries seq 0, and two are ahead
         {on(Act::ENDED), {turn(2, Step::PLAY_ON, true), {3, Verdict::WAIT}, {4, Verdict::ANSWER}}, A},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {turn(3, Step::PLAY_ON, true), {4, Verdict::ANSWER}}, B},
     },
     false},
    // A player on two connections: A asks for seq 0, B for seq 1 while it
    // is sent, and A asks for seq 2 as soon as its answer has ended, before
    // the stream's end has been told. B asked first, so B plays seq 1, and
    // A's seq 2 waits behind it.
    {"TheConnectionThatCarriedTheLastSegmentWaitsBehindTheQueue",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {request(3, A, 2), {{3, Verdict::WAIT}}},
         {on(Act::ENDED), {turn(2, Step::PLAY_ON, true), {3, Verdict::ANSWER}}, A},
         {on(Act::ANSWERED, 3), {}},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {turn(3, Step::PLAY_ON, true)}, B},
     },
     false},
    // A player on two connections whose second one came late: A has asked
    // for seq 1 too, pipelined behind seq 0, when B asks for seq 2 (or just
    // before). Seq 1 has the next turn, so seq 2 is answered ahead at once
    // instead of waiting for the end of seq 0 to be told (a 409 once the
    // wait is over); and it is served even when seq 0 breaks and takes seq 1
    // with it.
    {"ARequestBehindAPipelinedNextSegmentIsAnsweredAhead",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, A, 1), {{2, Verdict::WAIT}}},
         {request(3, B, 2), {{2, Verdict::WAIT}, {3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {request(4, C, 3), {{4, Verdict::WAIT}}},  // two are ahead
         {on(Act::ENDED), {turn(2, Step::PLAY_ON), {3, Verdict::WAIT}, {4, Verdict::ANSWER}}, A},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {turn(3, Step::PLAY_ON, true)}, A},
     },
     false},
    {"ARequestBehindAPipelinedNextSegmentThatArrivedLaterIsAnsweredAhead",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(3, B, 2), {{3, Verdict::WAIT}}},
         {request(2, A, 1), {{2, Verdict::WAIT}, {3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {on(Act::ENDED), {turn(2, Step::PLAY_ON), {3, Verdict::WAIT}}, A},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {turn(3, Step::PLAY_ON, true)}, A},
     },
     false},
    // A player whose request for seq 1 on B came so late that A had seq 2
    // meanwhile: seq 1 is sought back to, and A's seq 3, asked while seq 1
    // is sent, follows what A had last: it is answered ahead and sought to
    // after seq 1, rather than wait for a stream that is busy elsewhere.
    {"ARequestThatFollowsTheSegmentEndedBeforeASeekBackIsAnsweredAhead",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::ENDED), {}, A},
         {at(Act::RELEASE_DUE, 5), {}, -1, false, true},
         {at(Act::STOPPED, 5), {}},
         {request(2, A, 2, -1, 6), {turn(2, Step::START)}},
         {on(Act::PLAYED, 2), {}},
         {request(3, B, 1, -1, 7), {{3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {at(Act::ENDED, 8), {turn(3, Step::SEEK, true)}, A},
         {on(Act::PLAYED, 3), {}},
         {request(4, A, 3, -1, 9), {{4, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 4), {}},
         {at(Act::ENDED, 10), {turn(4, Step::SEEK, true)}, B},
     },
     false},
    {"AnAnswerAheadOfAPipelinedNextSegmentIsServedWhenTheSegmentBreaks",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, A, 1), {{2, Verdict::WAIT}}},
         {request(3, B, 2), {{3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {on(Act::FAILED), {{2, Verdict::BROKEN}, turn(3, Step::RESTART)}, A, true},
     },
     false},
    {"APipelinedRequestFirstInLineHasTheNextTurn",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, A, 1), {{2, Verdict::WAIT}}},
         {on(Act::ENDED), {turn(2, Step::PLAY_ON)}, A},
     },
     false},
    // Requests are served in the order they came, but for the one that
    // follows the segment that ended: it plays on first, and the jump asked
    // before it seeks after it.
    {"TheSegmentThatFollowsPlaysOnBeforeAJumpAskedEarlier",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 5), {{2, Verdict::WAIT}}},
         {request(3, C, 1), {{3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {on(Act::ENDED), {turn(3, Step::PLAY_ON, true), {2, Verdict::WAIT}}, A},
         {on(Act::PLAYED, 3), {}},
         {on(Act::ENDED), {turn(2, Step::SEEK, true)}, C},
     },
     false},
    {"RequestsThatDoNotFollowAreServedInTheOrderTheyCame",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 5), {{2, Verdict::WAIT}}},
         {request(3, C, 3), {{3, Verdict::WAIT}}},
         {on(Act::ENDED), {turn(2, Step::SEEK, true), {3, Verdict::WAIT}}, A},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {turn(3, Step::SEEK, true)}, B},
     },
     false},
    {"AWaitingRequestThatGivesUpLeavesTheQueue",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 5), {{2, Verdict::WAIT}}},
         {on(Act::WITHDRAW, 2), {{2, Verdict::UNKNOWN}}},
         {on(Act::ENDED), {}, A},
     },
     true},
    {"PastTheEndOfTheData",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {request(3, C, 4), {{3, Verdict::WAIT}}},
         {on(Act::DATA_ENDED), {{2, Verdict::EMPTY}, {3, Verdict::REFUSED}}, A},
         {on(Act::WITHDRAW, 2), {{2, Verdict::UNKNOWN}}},
         {on(Act::WITHDRAW, 3), {}},
         {request(4, A, 1), {{4, Verdict::REFUSED}}},
         {request(5, A, 0), {turn(5, Step::SEEK)}},
     },
     false},
    {"AnotherVariantsDataAreNotEnded",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::DATA_ENDED), {}, A},
         {request(2, A, 1, 2), {turn(2, Step::RESTART)}},
     },
     false},
    {"AFailedStreamIsReplaced",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {on(Act::FAILED), {turn(2, Step::RESTART)}, A, true},
         {on(Act::ENDED), {turn(2, Step::RESTART)}},
         {on(Act::REPLACED, 2), {}},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {{2, Verdict::UNKNOWN}}, B},
     },
     true},
    {"AStreamStoppedOutsideIsStartedAgain",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::STOPPED_OUTSIDE), {}, A, true},
         {request(2, A, 1), {turn(2, Step::START)}},
     },
     false},
    {"AConnectionClosedUnderItsSegment",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {closed(A), {turn(2, Step::RESTART)}, A, true},
     },
     false},
    // A player that has all it wants closes the connection of its last
    // segment before the stream's end is told: the segment fetched ahead
    // plays on, and a new connection that gets the closed one's number is
    // not taken for it.
    {"AConnectionClosedAfterItsWholeSegmentLetsTheNextPlayOn",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {closed_played_out(A), {turn(1, Step::START), {2, Verdict::WAIT}}},
         {request(3, A, 2), {{3, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 3), {}},
         {on(Act::ENDED), {turn(2, Step::PLAY_ON, true), {3, Verdict::WAIT}}},
         {on(Act::PLAYED, 2), {}},
         {on(Act::ENDED), {turn(3, Step::PLAY_ON, true)}, B},
     },
     false},
    // A player on two connections asks for seq 2 on A before seq 1 reaches
    // the server on B: seq 2 is answered and waits for seq 1, and both play
    // on.
    {"TwoSegmentsAskedOutOfOrderBothPlayOn",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::ENDED), {}, A},
         {request(2, A, 2, -1, 0.1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {{2, Verdict::WAIT}}},
         {request(3, B, 1, -1, 0.3), {turn(3, Step::PLAY_ON, true), {2, Verdict::WAIT}}},
         {on(Act::PLAYED, 3), {}},
         {on(Act::ENDED), {turn(2, Step::PLAY_ON, true)}, B},
     },
     false},
    // When the segment it follows is not asked for in time, the one after
    // it is sought to; one that does not follow at all is at once.
    {"ARequestHeldForTheOneItFollowsIsSoughtToWhenThatOneDoesNotCome",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::ENDED), {}, A},
         {request(2, A, 2), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {at(Act::HAND_OVER_DUE, 0.9), {{2, Verdict::WAIT}}, -1, false, false},
         {at(Act::HAND_OVER_DUE, 1.0), {turn(2, Step::SEEK)}, -1, false, true},
         {on(Act::PLAYED, 2), {}},
         // Late, the one before is answered at once and sent by a seek back.
         {request(4, B, 1, -1, 1.2), {{4, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 4), {}},
         {at(Act::ENDED, 1.5), {turn(4, Step::SEEK, true)}, A},
         {on(Act::PLAYED, 4), {}},
         {at(Act::ENDED, 2.5), {}, B},
         {request(3, A, 7, -1, 2.5), {turn(3, Step::SEEK, true)}},
     },
     false},
    {"ASegmentPastItsDeadline",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {at(Act::EXPIRE, 100), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {at(Act::EXPIRE, 14.9), {{2, Verdict::ANSWER}}},
         {at(Act::EXPIRE, 15), {turn(2, Step::RESTART)}, A, true},
     },
     false},
    // Its ends placed on access points 8 s further apart than a target
    // duration, a segment is given 8 s more; one that is not (a negative
    // or unknown length) keeps its deadline.
    {"ASegmentLongerThanATargetDurationHasALaterDeadline",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {played_longer(1, 8), {}},
         {at(Act::EXPIRE, 22.9), {turn(1, Step::START)}},
         {on(Act::ENDED), {}, A},
         {request(2, A, 1), {turn(2, Step::PLAY_ON)}},
         {played_longer(2, -3), {}},
         {at(Act::EXPIRE, 14.9), {turn(2, Step::PLAY_ON)}},
         {at(Act::EXPIRE, 15), {}, A, true},
     },
     true},
    {"AVariantSwitchCutsTheSegmentShortAndGoesFirst",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {request(3, C, 1, 2), {turn(3, Step::RESTART), {2, Verdict::WAIT}}, A, true},
         {on(Act::REPLACED, 3), {}},
         {on(Act::PLAYED, 3), {}},
         {on(Act::ENDED), {turn(2, Step::RESTART)}, C},
     },
     false},
    {"AVariantSwitchWaitsForTheWorkerAtWork",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {request(2, B, 1, 2), {{2, Verdict::WAIT}}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::ENDED), {turn(2, Step::RESTART)}, A},
     },
     false},
    {"AStreamThatCouldNotBeStarted",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {request(2, B, 1), {{2, Verdict::ANSWER}}},
         {on(Act::TURN_FAILED, 1), {turn(2, Step::START)}},
     },
     false},
    {"AnEndedStreamIsGivenUpAfterAWhile",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::ENDED), {}, A},
         {at(Act::RELEASE_DUE, 4.9), {}, -1, false, false},
         {at(Act::RELEASE_DUE, 5), {}, -1, false, true},
         {request(2, A, 1), {{2, Verdict::ANSWER}}},
         {on(Act::ANSWERED, 2), {}},
         {on(Act::STOPPED), {turn(2, Step::START)}},
     },
     false},
    // A stream whose end was told sends no "stopped" when it is stopped;
    // played on, it is one that may again.
    {"WhetherTheStreamsEndWasToldFollowsItsPlays",
     {
         {request(1, A, 0), {turn(1, Step::START)}, -1, false, {}, false},
         {on(Act::PLAYED, 1), {}},
         {on(Act::ENDED), {}, A, false, {}, true},
         {request(2, A, 1), {turn(2, Step::PLAY_ON)}, -1, false, {}, false},
         {on(Act::PLAYED, 2), {}},
         {closed(A), {}, A, true, {}, false},
         {request(3, B, 2), {turn(3, Step::RESTART)}, -1, false, {}, false},
         // The old stream ends while it is being stopped: told, and no
         // "stopped" will come for it.
         {on(Act::ENDED), {turn(3, Step::RESTART)}, -1, false, {}, true},
         {on(Act::REPLACED, 3), {}, -1, false, {}, false},
     },
     false},
    {"AFailedStreamIsGivenUpAtOnce",
     {
         {request(1, A, 0), {turn(1, Step::START)}},
         {on(Act::PLAYED, 1), {}},
         {on(Act::FAILED), {}, A, true},
         {at(Act::RELEASE_DUE, 0), {}, -1, false, true},
         {on(Act::STOPPED), {}},
     },
     true},
};

class HLSHandOverScripts : public ::testing::TestWithParam<Script> {};

TEST_P(HLSHandOverScripts, FollowTheirScript) {
  const Script& script = GetParam();
  HLSHandOver hand_over(HLSHandOver::Settings{15, 5, 2});
  for (std::size_t i = 0; i < script.lines.size(); ++i) {
    const Line& line = script.lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1));
    std::optional<bool> due;
    const HLSHandOver::Release released = perform(hand_over, line.act, due);
    EXPECT_EQ(released.connection, line.released);
    if (released) {
      EXPECT_EQ(released.broken, line.broken);
    }
    if (line.due) {
      EXPECT_EQ(due, line.due);
    }
    if (line.told) {
      EXPECT_EQ(hand_over.stream_told(), *line.told);
    }
    for (const Seen& seen : line.then) {
      SCOPED_TRACE("ticket " + std::to_string(seen.ticket));
      EXPECT_EQ(hand_over.verdict(seen.ticket), seen.verdict);
      if (seen.verdict != Verdict::TURN) continue;
      const HLSHandOver::Turn turn = hand_over.turn(seen.ticket);
      EXPECT_EQ(turn.step, seen.step);
      EXPECT_EQ(turn.move, seen.move);
      EXPECT_EQ(hand_over.sending_to(), turn.connection);
    }
  }
  EXPECT_EQ(hand_over.idle(), script.idle_at_end);
}

INSTANTIATE_TEST_SUITE_P(, HLSHandOverScripts, ::testing::ValuesIn(scripts),
                         [](const ::testing::TestParamInfo<Script>& script) { return std::string(script.param.name); });

}  // namespace HLSHandOverTest
