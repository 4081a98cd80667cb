#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace Halvern::Streamer {

// Who has an HLS session's one stream, segment by segment. The stream sends
// one segment at a time, into the connection that asked for it; requests
// that come meanwhile wait their turn in the order they came. Every
// hand-over is decided here, at the event that causes it: a new request, a
// segment's end, the stream's failure or outside stop, a connection's
// close, a segment past its deadline, a variant switch, a stream stopped for
// being idle, and the end of the asset's data. The controller carries each
// decision out (stream start, play, move, stop) and does the writing; this
// class touches no socket or stream and reads no clock (times come in as
// monotonic seconds).
//
// A request is known by its ticket. What its worker does next is its
// verdict: wait; answer now and wait for its turn; send its segment now
// (turn() tells how); or stop with a status, an empty body or a broken
// connection. A request is answered before its turn only when its data are
// sure to follow: a player fetching the next segment ahead.
//
// Thread contract: none of its own; the owner serialises every call (the
// HLS controller's sessions_mutex).
class HLSHandOver {
public:
  using Ticket = std::uint64_t;

  struct Settings {
    // Seconds a segment may take from its turn before it is cut short (see
    // played() for one whose data last longer).
    double deadline = 15;
    // Seconds a stream that ended at a segment's end stays ready to play
    // on before release_due() gives it up.
    double keep_paused = 5;
    // Requests answered ahead of their turn, at most.
    std::size_t max_ahead = 2;
    // Seconds a request for the segment after the one a paused stream
    // stands at waits for a request for that one (a player on two
    // connections may ask for the two out of order) before it is sought to.
    double follow_wait = 1;
  };

  // What the stream does for a segment whose turn has come.
  enum class Step {
    START,    // there is no stream: start one and seek it to the segment
    RESTART,  // stop the stream there is (failed, cut short or of another variant), then as START
    PLAY_ON,  // the stream stands at the segment's start: play on, no seek
    SEEK,     // seek the stream to the segment
  };
  struct Turn {
    int connection = -1;
    int seq = 0;
    int variant = -1;  // as requested; -1 plays the first
    Step step = Step::START;
    bool move = false;      // the stream's destination changes to this connection first
    bool switched = false;  // a RESTART for another variant
  };

  enum class Verdict {
    WAIT,     // queued, nothing to write yet
    ANSWER,   // queued; its head may go now, its data follow in its turn (call answered())
    TURN,     // its segment is to be sent now, as turn() says
    EMPTY,    // answered, but its segment lies past the end of the data: the last chunk ends it
    REFUSED,  // never answered, and never will be: answer 404, past the end of the data
    BROKEN,   // cannot be served (answered or not): its connection closes
    UNKNOWN,  // no such ticket (withdrawn, or taken after a final verdict)
  };

  // The segment that was being sent, when an event ended it: its
  // connection, and whether it was cut short (its body incomplete, so the
  // connection must close).
  struct Release {
    int connection = -1;  // -1: none
    bool broken = false;
    explicit operator bool() const { return connection != -1; }
  };

  explicit HLSHandOver(const Settings& settings) : limits(settings) {}

  // A segment request on `connection`. A request for another variant while
  // a segment is being sent on another connection cuts that segment short
  // and takes the stream at once.
  Release request(Ticket ticket, int connection, int seq, int variant, double now);
  Verdict verdict(Ticket ticket) const;
  // The ticket's turn; only while its verdict is TURN.
  Turn turn(Ticket ticket) const;
  // An ANSWER verdict was acted on: the head has gone.
  void answered(Ticket ticket);
  // The worker is done with a final verdict (or gives up waiting): the
  // ticket is forgotten. A ticket that still waits leaves the queue; one
  // that had its turn gives the turn up as if its segment had failed.
  Release withdraw(Ticket ticket, double now);

  // The turn's worker, as it carries the turn out. replaced: the stream of
  // a RESTART turn has been stopped, so events from here on are the new
  // stream's. played: the steps are done; only now may the segment be cut
  // short (a deadline, a variant switch), since until then its worker is
  // still at work on the stream; `longer` is how many seconds the
  // segment's data last beyond a target duration (the access points its
  // ends are placed on lie further apart), which its deadline gives it
  // too. turn_failed: no stream could be started, or the stream had gone;
  // there is none now. Each does nothing once the ticket no longer has the
  // turn.
  void replaced(Ticket ticket);
  void played(Ticket ticket, double longer = 0);
  void turn_failed(Ticket ticket, double now);

  // The stream's events. ended: it reached the end of its segment, or,
  // data_ended, the end of the asset's data before it.
  Release ended(bool data_ended, double now);
  Release failed(double now);
  // Stopped by someone else (an operator, admission control).
  Release stopped_outside(double now);
  // played_out: the stream had sent all of the segment being sent when its
  // connection closed, so the close cuts nothing short: the segment ends
  // with the stream's end, and the next one plays on.
  Release connection_closed(int connection, double now, bool played_out);
  // Cuts short a segment that has run past its deadline.
  Release expire(double now);

  // Hands the stream over to a request that waited in vain for the one it
  // follows; true when it did.
  bool hand_over_due(double now);

  // An idle stream to be given up (failed, cut short, or ended and not
  // played on for keep_paused): true once, and the stream is stopping
  // until stopped() is called.
  bool release_due(double now);
  void stopped(double now);

  // Nothing sent, nothing waiting and no stream stopping: the session may
  // be reaped.
  bool idle() const { return !sending && queue.empty() && stream != Stream::STOPPING; }
  // A stream runs under the session's id (in whatever state).
  bool has_stream() const { return stream != Stream::NONE; }
  // The stream there is (or, while it is being replaced or stopped, was)
  // has had its end or failure told: no "stopped" follows its stop.
  bool stream_told() const { return told; }
  // The connection a segment is being sent to; -1 when none.
  int sending_to() const { return sending ? sending->connection : -1; }
  // When the segment being sent had its turn, and when it is cut short
  // unless it has ended; 0 when none.
  double sending_since() const { return sending ? sending->since : 0; }
  double sending_due() const { return sending ? sending->since + sending->deadline : 0; }
  // The segment being sent: its seq and variant as requested.
  int sending_seq() const { return sending ? sending->seq : -1; }
  int sending_variant() const { return sending ? sending->variant : -1; }

private:
  enum class Stream {
    NONE,       // no stream under the session's id
    PLAYING,    // sending the segment of the turn
    REPLACING,  // the turn restarts it; its old events are ignored until replaced()
    PAUSED,     // ended at the end of segment next_seq - 1
    BROKEN,     // failed or cut short: stopped before the next one starts
    STOPPING,   // being stopped for idling
  };
  struct Request {
    Ticket ticket = 0;
    int connection = -1;
    int seq = 0;
    int variant = -1;
    bool answered = false;
    double since = 0;  // when it was asked
  };
  struct Sending {
    Ticket ticket = 0;
    int connection = -1;  // -1 once it has closed behind the segment's end
    int seq = 0;
    int variant = -1;
    double since = 0;
    double deadline = 0;  // seconds from `since`
    Turn turn;
    bool settled = false;  // played(): the worker is done with the stream
  };

  // Gives the stream to the first waiting request that can be served, when
  // nothing is being sent; requests past the end of the data are finished.
  // A paused stream goes first to the request for the segment it stands
  // at, wherever it waits; the request for the segment after that one waits
  // follow_wait for it.
  void hand_over(double now);
  // The queued request for the segment a paused stream stands at; end() when none.
  std::deque<Request>::iterator follower();
  // A request the stream is kept from for a while: the segment after the
  // one a paused stream stands at, asked less than follow_wait ago.
  bool held_back(const Request& request, double now) const;
  // Ends the segment being sent; the stream is left as `after`. A broken
  // segment takes its connection's waiting request with it.
  Release release(Stream after, bool broken);
  // Whether a queued request's head may go now.
  bool may_answer(const Request& request) const;
  // Whether a request asks for a segment past the end of the data.
  bool past_data(const Request& request) const;
  void finish(Ticket ticket, Verdict verdict) { final[ticket] = verdict; }

  Settings limits;
  Stream stream = Stream::NONE;
  bool told = false;           // see stream_told()
  int stream_variant = 0;      // the variant the stream plays
  int stream_connection = -1;  // where the stream writes
  long long next_seq = 0;      // PAUSED: the segment it plays on into (wide: seq may be INT_MAX)
  // The segment the stream last ended whole, and its variant as requested;
  // none before the first end.
  std::optional<long long> ended_seq;
  int ended_variant = -1;
  double paused_since = 0;
  std::optional<long long> end_seq;  // the first segment past the end of the stream variant's data
  std::optional<Sending> sending;
  std::deque<Request> queue;
  std::map<Ticket, Verdict> final;  // tickets that left the queue without a turn
};

}  // namespace Halvern::Streamer
