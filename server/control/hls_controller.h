#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/connection_waiter.h"
#include "control/hls_hand_over.h"
#include "control/http_stream_server.h"
#include "control/stream_access.h"
#include "core/asset_info.h"
#include "core/destination.h"
#include "core/stream_controller.h"
#include "core/stream_result.h"
#include "foundation/mt/notifier.h"
#include "foundation/mt/rmutex.h"
#include "foundation/time/clock.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

// "hls": HTTP Live Streaming. A playlist request makes (or reloads) a
// session, whose id goes to the player in the cookie "session" and is also
// the id of the session's one stream; a segment request ("seq" = n) has
// that stream play [n T, n T + T) of the asset (T = target duration) into
// the requesting connection as a chunked "video/MP2T" body.
//
// The stream sends one segment at a time, and each session's HLSHandOver
// decides who has it: the connection that asked for a segment gets it, in
// the order asked. Consecutive segments continue the stream without a
// seek, whichever connection asks; a request that comes while a segment
// is being sent waits its turn. The next segment, asked for ahead on
// another connection (a player fetching ahead), is answered at once and
// its data follow the segment before; any other waits up to wait-idle
// time and is then answered 409. A request that cannot be served is
// answered with a status before any head; a segment past the end of the
// asset's data is answered 404 (or, when its head has already gone, with
// an empty body).
//
// Segment URLs name the asset with a ".ts" ending (added to an id that has
// none), since players pick segments by their extension; a segment request
// is mapped back to its session's asset.
//
// A segment on a plain connection holds no worker: the connection waits
// in the reception while the stream writes into it, and a next request
// that comes meanwhile waits there too, held, until the segment has ended
// (a request that closes the connection has it shut down then). A segment that has not ended within T plus the send
// time-out of its turn is cut short with its connection closed; a session's stream that failed, or has ended and stayed
// idle for T, is stopped, so an idle session keeps no read buffers (its next segment starts a stream again).
//
// Thread contract:
// - handle_request, write_playlist, serve_chunk and post_process run on
//   the connection's worker; notify on whichever thread raised the event;
//   tick and the destructor on the main thread.
// - `sessions_mutex` (recursive) guards `sessions`, `sessions_by_socket`,
//   `pending`, `stops_in_flight`, `reaping`, `closing`, `next_ticket` and every
//   session's fields. It is never held across a stream-manager call or a
//   directory lookup, so notify (under the stream table's read lock) may
//   take it.
// - release_requests (the reception's lock) may be called under
//   `sessions_mutex`; the reception never calls back into the controller
//   under its lock.
// - `turns` wakes the workers whose requests wait for a verdict; it is
//   notified after `sessions_mutex` has been released, and its waiters'
//   predicates take `sessions_mutex` (so: `turns`' lock before
//   `sessions_mutex`, never the other way round).
// - A request's stream steps (stop, start, move, play) are made by its own
//   worker once its turn has come; the play, which makes the body, only
//   after the answer's head is out.
// - A carrier waiter (the worker that relays a segment inside TLS) is
//   finished only under `sessions_mutex`; its worker takes the lock once
//   more after waking, detaches it and only then destroys it.
class HLSController : public StreamController, public HTTPStreamServer {
public:
  struct Session {
    explicit Session(const HLSHandOver::Settings& settings) : segments(settings) {}

    std::string asset;
    int variant = 0;  // as requested when the session was made; -1: none given
    AssetInfo info;
    Torvex::Time::Stamp created;
    Torvex::Time::Stamp idle_since;       // 0 while a segment is sent or waited for
    HLSHandOver segments;                 // who has the stream
    int carrying = -1;                    // the connection under sessions_by_socket
    ConnectionWaiter* carrier = nullptr;  // the worker relaying the segment inside TLS; its own
    bool closes_after = false;            // the segment's connection closes at its end, as its request asked
  };

  static constexpr int default_port = 8081;
  static constexpr int default_target_duration = 5;
  static constexpr double default_send_timeout = 10.0;
  // Requests answered ahead of their turn: a player fetching one ahead, and
  // the next one that may come before the end of the segment being sent
  // has been told.
  static constexpr std::size_t max_queued = 2;
  // Entries a media playlist lists at most: a longer asset (or a wrong
  // rate) is refused rather than answered with megabytes of text.
  static constexpr int default_max_entries = 20000;

  // On the server's stream manager, TLS context and the system clock: the
  // form the "hls" factory makes.
  explicit HLSController(Torvex::XML::Element& configuration);
  // stream_access, context (may be null) and clock must outlive the
  // controller.
  HLSController(Torvex::XML::Element& configuration, StreamAccess& stream_access, Torvex::SSL::Context* context,
                const Torvex::Time::Clock& clock);
  ~HLSController() override;

  void notify(const StreamNotification& notification) override;
  void tick() override;

  bool handle_request(Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                      Torvex::SSL::ClientDetails& client, Torvex::SSL::TCPSocket& socket,
                      Torvex::Net::TCPStream& stream) override;
  void post_process(Torvex::Web::HTTPMessage& request, Torvex::SSL::ClientDetails& client,
                    Torvex::SSL::TCPSocket& socket, Torvex::Net::TCPStream& stream) override;
  bool keeps_open(const Torvex::Web::HTTPMessage& request, const Torvex::SSL::TCPSocket& socket) override;

  // The session under the id, made fresh when there is none. Caller holds
  // sessions_mutex.
  Session& get_session(std::uint64_t session_id);
  bool write_playlist(std::uint64_t session_id, const std::string& asset, int variant, const std::string& licence,
                      const Torvex::SSL::ClientDetails& client, Torvex::Web::HTTPMessage& response);
  bool serve_chunk(std::uint64_t session_id, const std::string& asset, int variant, int seq,
                   Torvex::Web::HTTPMessage& response, const Torvex::SSL::ClientDetails& client,
                   const Torvex::SSL::TCPSocket& socket);

  std::size_t session_count();
  bool has_session(std::uint64_t session_id);

  // The name a segment URL gives an asset: its id, with ".ts" added when it
  // has no such ending.
  static std::string segment_name(const std::string& asset_id);

protected:
  void connection_closed(int connection_fd) override;

private:
  // A segment request that has been answered 200, for post_process: the
  // stream steps its turn takes, made once the head is out.
  struct Pending {
    std::uint64_t session_id = 0;
    HLSHandOver::Ticket ticket = 0;
    bool ahead = false;                // answered ahead of its turn, which it waits for first
    bool started = false;              // the turn's stop and start are done
    std::pair<double, double> bounds;  // the NPT interval the segment plays
    std::string asset;                 // as the request named it
    Destination destination;
  };

  // The text after the version line; "" (logged) when the asset has more
  // segments than a playlist may list. fractional tells whether an entry's
  // duration has a fraction.
  std::string media_playlist(const std::string& asset, int variant, const AssetInfo& info, Torvex::Time::Stamp created,
                             const std::string& licence, bool& fractional);
  std::string variant_playlist(const std::string& asset, const AssetInfo& info, const std::string& licence);
  std::string session_cookie(std::uint64_t session_id) const;
  std::uint64_t new_session_id();
  // The asset a segment request names: the path as it is, or without the
  // ".ts" its URL added.
  std::string segment_asset(const std::string& path, std::uint64_t session_id);
  // Under sessions_mutex: the session under the id, or null.
  Session* find_session(std::uint64_t session_id);
  // Under sessions_mutex: the session whose segment is being sent into the
  // connection, or null.
  Session* session_on(int connection_fd);
  // Whether the connection carries a segment that is still being sent, and
  // waits (up to that segment's deadline and wait-idle time) until it is
  // not; false when it still does.
  bool wait_for_connection(int connection_fd);
  // Waits until the ticket's verdict is neither WAIT nor (when `ahead`
  // is true) ANSWER, or until `until`; the verdict then (UNKNOWN when
  // the session has gone or the controller closes). With `after_due` not
  // negative, the wait goes on to that many seconds after the deadline of
  // the segment being sent, where that lies later.
  HLSHandOver::Verdict await_verdict(std::uint64_t session_id, HLSHandOver::Ticket ticket, double until, bool ahead,
                                     double after_due = -1);
  // Forgets a ticket; under sessions_mutex.
  void withdraw(std::uint64_t session_id, HLSHandOver::Ticket ticket);
  // The turn's stop and start, for a ticket whose verdict is TURN: false
  // when the turn is lost or no stream could be started (refusal says why,
  // NONE when the turn was lost).
  bool start_turn(Pending& pending, StreamRefusal& refusal);
  // The turn's move and play, after the head; false when the turn is lost
  // or the stream has gone.
  bool play_turn(const Pending& pending);
  // Under sessions_mutex, after every event on the session: acts on the
  // segment the event ended (its connection ends or closes), and keeps
  // sessions_by_socket and idle_since in step with the hand-over.
  void settle(std::uint64_t session_id, Session& session, HLSHandOver::Release release = {});
  // The session's stream is stopped by us: its "stopped" must not be taken
  // for an outside stop. told: its end or failure has been told already
  // (read from the session when not given).
  void stop_session_stream(std::uint64_t session_id);
  void stop_session_stream(std::uint64_t session_id, bool told);
  // HEAD of a segment: the segment's head, and no stream moves.
  bool describe_chunk(const std::string& asset, int variant, int seq, Torvex::Web::HTTPMessage& response);
  // Seconds the segment being sent may take before it is ended.
  double segment_deadline() const { return target_duration + send_timeout; }
  // notify's work under sessions_mutex; whether a session changed.
  // data_ended: an end was the end of the stream's data.
  bool note_event(const StreamNotification& notification, bool data_ended);
  // Seconds of the asset a playlist for the variant lists (rounded down to
  // whole segments for a live playlist); live tells which.
  double listed_length(const AssetInfo& info, int variant, bool& live) const;
  // Whether a file the variant plays (every variant's, for a negative one
  // of an asset with several) has gone, named in an Error line: an asset
  // listed with a file that is not there is as unknown as one not listed.
  static bool file_gone(const std::string& asset, const AssetInfo& info, int variant);
  // The NPT interval segment seq of the variant plays.
  std::pair<double, double> segment_interval(const AssetInfo& info, int variant, int seq) const;

  StreamAccess& access;
  const Torvex::Time::Clock& clock;
  const std::string output_id;
  const int target_duration;
  const Torvex::Time::Duration reap_time;
  const Torvex::Time::Duration wait_idle_time;
  const double send_timeout;
  const int max_entries;
  const std::string encryption_type;
  const std::string encryption_url_template;
  const bool encryption_force;
  const std::string playlist_prefix;
  const std::string chunk_prefix;

  const HLSHandOver::Settings hand_over_settings;

  Torvex::MT::RMutex sessions_mutex;
  std::map<std::uint64_t, Session> sessions;
  std::map<int, std::uint64_t> sessions_by_socket;  // connections a segment is being sent into
  std::map<int, Pending> pending;                   // by connection descriptor
  // Stops we made of streams that had not ended, whose "stopped" is ours.
  std::map<std::uint64_t, int> stops_in_flight;
  // Sessions reaped whose streams tick has yet to stop: a request that
  // makes one again waits, or its new stream would meet the old one.
  std::set<std::uint64_t> reaping;
  HLSHandOver::Ticket next_ticket = 0;
  bool closing = false;
  Torvex::MT::Notifier turns;  // a verdict may have changed, or the controller closes
};

}  // namespace Halvern::Streamer
