#include "control/hls_hand_over.h"

#include <algorithm>

namespace Halvern::Streamer {

namespace {

// The variant a stream plays for a request: none given means the first.
int played_variant(int variant) { return std::max(variant, 0); }

}  // namespace

HLSHandOver::Release HLSHandOver::request(Ticket ticket, int connection, int seq, int variant, double now) {
  Request request{ticket, connection, seq, variant, false, now};
  if (past_data(request)) {
    finish(ticket, Verdict::REFUSED);
    return {};
  }
  Release cut;
  // A player that switches variants wants the new one now: the segment
  // being sent elsewhere is cut short, once its worker is done with it.
  const bool switching =
      sending && sending->settled && sending->connection != connection && played_variant(variant) != stream_variant;
  if (switching) {
    cut = release(Stream::BROKEN, true);
    queue.push_front(request);
  } else {
    queue.push_back(request);
  }
  hand_over(now);
  return cut;
}

HLSHandOver::Verdict HLSHandOver::verdict(Ticket ticket) const {
  if (auto done = final.find(ticket); done != final.end()) return done->second;
  if (sending && sending->ticket == ticket) return Verdict::TURN;
  for (const Request& request : queue)
    if (request.ticket == ticket) return may_answer(request) ? Verdict::ANSWER : Verdict::WAIT;
  return Verdict::UNKNOWN;
}

HLSHandOver::Turn HLSHandOver::turn(Ticket ticket) const {
  return sending && sending->ticket == ticket ? sending->turn : Turn{};
}

void HLSHandOver::answered(Ticket ticket) {
  for (Request& request : queue)
    if (request.ticket == ticket) request.answered = true;
}

HLSHandOver::Release HLSHandOver::withdraw(Ticket ticket, double now) {
  final.erase(ticket);
  std::erase_if(queue, [&](const Request& request) { return request.ticket == ticket; });
  if (!sending || sending->ticket != ticket) return {};
  const Release given_up = release(Stream::BROKEN, true);
  hand_over(now);
  return given_up;
}

void HLSHandOver::replaced(Ticket ticket) {
  if (!sending || sending->ticket != ticket || stream != Stream::REPLACING) return;
  stream = Stream::PLAYING;
  told = false;
}

void HLSHandOver::played(Ticket ticket, double longer) {
  if (!sending || sending->ticket != ticket) return;
  sending->settled = true;
  if (longer > 0) sending->deadline += longer;
}

void HLSHandOver::turn_failed(Ticket ticket, double now) {
  if (!sending || sending->ticket != ticket) return;
  release(Stream::NONE, false);
  hand_over(now);
}

HLSHandOver::Release HLSHandOver::ended(bool data_ended, double now) {
  told = true;
  // REPLACING or STOPPING: the end of a stream on its way out.
  if (stream != Stream::PLAYING || !sending) return {};
  next_seq = static_cast<long long>(sending->seq) + 1;
  ended_seq = sending->seq;
  ended_variant = sending->variant;
  if (data_ended) end_seq = std::min(end_seq.value_or(next_seq), next_seq);
  paused_since = now;
  const Release done = release(Stream::PAUSED, false);
  hand_over(now);
  return done;
}

HLSHandOver::Release HLSHandOver::failed(double now) {
  told = true;
  if (stream != Stream::PLAYING || !sending) return {};
  const Release cut = release(Stream::BROKEN, true);
  hand_over(now);
  return cut;
}

HLSHandOver::Release HLSHandOver::stopped_outside(double now) {
  // REPLACING and STOPPING: ours is on its way; the stop finds nothing.
  if (stream == Stream::REPLACING || stream == Stream::STOPPING) return {};
  Release cut;
  if (stream == Stream::PLAYING && sending) cut = release(Stream::NONE, true);
  stream = Stream::NONE;
  told = false;
  hand_over(now);
  return cut;
}

HLSHandOver::Release HLSHandOver::connection_closed(int connection, double now, bool played_out) {
  std::erase_if(queue, [&](const Request& request) {
    if (request.connection == connection) finish(request.ticket, Verdict::BROKEN);
    return request.connection == connection;
  });
  if (stream_connection == connection) stream_connection = -1;
  if (!sending || sending->connection != connection || !sending->settled) return {};
  if (played_out) {
    // A player that has all of its last segment closes before the stream's
    // end is told. The descriptor is no longer the segment's: another
    // connection may get its number.
    sending->connection = sending->turn.connection = -1;
    return {};
  }
  // The stream may still write into the descriptor, which another client
  // may get next: the stream is stopped before anything else plays.
  const Release cut = release(Stream::BROKEN, true);
  hand_over(now);
  return cut;
}

HLSHandOver::Release HLSHandOver::expire(double now) {
  if (!sending || !sending->settled || now - sending->since < sending->deadline) return {};
  const Release cut = release(Stream::BROKEN, true);
  hand_over(now);
  return cut;
}

bool HLSHandOver::release_due(double now) {
  if (sending || !queue.empty()) return false;
  if (stream != Stream::BROKEN && !(stream == Stream::PAUSED && now - paused_since >= limits.keep_paused)) return false;
  stream = Stream::STOPPING;
  return true;
}

void HLSHandOver::stopped(double now) {
  if (stream != Stream::STOPPING) return;
  stream = Stream::NONE;
  told = false;
  hand_over(now);
}

bool HLSHandOver::hand_over_due(double now) {
  const bool waiting = !sending && !queue.empty();
  hand_over(now);
  return waiting && sending;
}

std::deque<HLSHandOver::Request>::iterator HLSHandOver::follower() {
  if (stream != Stream::PAUSED) return queue.end();
  return std::find_if(queue.begin(), queue.end(), [&](const Request& request) {
    return request.seq == next_seq && played_variant(request.variant) == stream_variant;
  });
}

bool HLSHandOver::held_back(const Request& request, double now) const {
  return stream == Stream::PAUSED && played_variant(request.variant) == stream_variant &&
         request.seq == next_seq + 1 && now - request.since < limits.follow_wait;
}

void HLSHandOver::hand_over(double now) {
  while (!sending && stream != Stream::STOPPING && !queue.empty()) {
    // A player on two connections may ask for two segments out of order:
    // the one that follows the stream plays on first, wherever it waits.
    auto first = follower();
    if (first == queue.end()) {
      first = queue.begin();
      if (held_back(*first, now) && !past_data(*first)) return;
    }
    const Request next = *first;
    queue.erase(first);
    if (past_data(next)) {
      finish(next.ticket, next.answered ? Verdict::EMPTY : Verdict::REFUSED);
      continue;
    }
    const int variant = played_variant(next.variant);
    Turn turn{next.connection, next.seq, next.variant, Step::START, false};
    if (stream == Stream::BROKEN || (stream == Stream::PAUSED && variant != stream_variant))
      turn.step = Step::RESTART;
    else if (stream == Stream::PAUSED)
      turn.step = next.seq == next_seq ? Step::PLAY_ON : Step::SEEK;
    if (turn.step == Step::START || turn.step == Step::RESTART) {
      turn.switched = turn.step == Step::RESTART && variant != stream_variant;
      if (variant != stream_variant) end_seq.reset();
      stream_variant = variant;
      // A RESTART's stream is told about until replaced().
      if (turn.step == Step::START) told = false;
    } else {
      turn.move = next.connection != stream_connection;
      // Played again, the stream is no longer one whose end was told.
      told = false;
    }
    stream_connection = next.connection;
    stream = turn.step == Step::RESTART ? Stream::REPLACING : Stream::PLAYING;
    sending = Sending{next.ticket, next.connection, next.seq, next.variant, now, limits.deadline, turn, false};
  }
}

HLSHandOver::Release HLSHandOver::release(Stream after, bool broken) {
  const Release out{sending->connection, broken};
  sending.reset();
  stream = after;
  // A request pipelined behind a segment cut short cannot be answered on
  // its connection any more.
  if (broken)
    std::erase_if(queue, [&](const Request& request) {
      if (request.connection == out.connection) finish(request.ticket, Verdict::BROKEN);
      return request.connection == out.connection;
    });
  return out;
}

bool HLSHandOver::may_answer(const Request& request) const {
  if (request.answered || (sending && sending->connection == request.connection)) return false;
  // Those sure to be sent before it: the segment being sent; wherever it
  // waits, the request for the next one pipelined behind that on its
  // connection, which has the next turn; and the answered ones ahead of it.
  const bool pipelined_next = sending && std::any_of(queue.begin(), queue.end(), [&](const Request& queued) {
                                return queued.connection == sending->connection && queued.seq == sending->seq + 1LL &&
                                       played_variant(queued.variant) == played_variant(sending->variant);
                              });
  const Request* last = nullptr;
  std::size_t ahead = pipelined_next ? 1 : 0;
  for (const Request& queued : queue) {
    if (queued.ticket == request.ticket) break;
    if (!queued.answered) continue;
    last = &queued;
    ++ahead;
  }
  // Nothing is sent: only a stream being stopped, or held back for the
  // request it follows, keeps the first waiting.
  if (!last && !sending) return queue.front().ticket == request.ticket;
  if (ahead >= limits.max_ahead) return false;
  // Wide: seq may be INT_MAX. The segment just before one is answered as
  // well: a player whose connections asked for the two out of order, and
  // whose later one was sent first, gets it by a seek back.
  const long long asked = request.seq;
  const auto next_to = [&](long long seq, int variant) {
    return (seq + 1 == asked || asked + 1 == seq) && played_variant(variant) == played_variant(request.variant);
  };
  // It follows the last of those sure to be sent before it.
  if (last) return next_to(last->seq, last->variant);
  if (next_to(sending->seq + (pipelined_next ? 1LL : 0LL), sending->variant)) return true;
  // Or the segment that ended last, when a request that came late has had
  // the stream seek back since: a player follows what it got last.
  return ended_seq && next_to(*ended_seq, ended_variant);
}

bool HLSHandOver::past_data(const Request& request) const {
  return end_seq && played_variant(request.variant) == stream_variant && request.seq >= *end_seq;
}

}  // namespace Halvern::Streamer
