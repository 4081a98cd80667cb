#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/connection_waiter.h"
#include "control/http_stream_server.h"
#include "control/stream_access.h"
#include "core/asset_info.h"
#include "core/destination.h"
#include "core/stream_controller.h"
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
// the requesting connection as a chunked "video/MP2T" body. Consecutive
// segments on one connection continue the running stream without a seek;
// another connection takes the stream over once it is idle, and a request
// for the next segment that comes on another connection while the segment
// before is still being sent (a player fetching ahead) is answered at once
// and gets its data as soon as that segment has ended.
//
// Segment URLs name the asset with a ".ts" ending (added to an id that has
// none), since players pick segments by their extension; a segment request
// is mapped back to its session's asset.
//
// A segment on a plain connection holds no worker: the connection waits
// in the reception while the stream writes into it, for its next request,
// or, when its request closes it, for the segment's end, which shuts it
// down. A segment that has not ended within T plus the send
// time-out of its start ends with its connection closed; a session's stream
// that failed, or has ended and stayed idle for T, is stopped, so an idle
// session keeps no read buffers (its next segment starts a stream again).
//
// Thread contract:
// - handle_request, write_playlist, serve_chunk and post_process run on
//   the connection's worker; notify on whichever thread raised the event;
//   tick and the destructor on the main thread.
// - `sessions_mutex` (recursive) guards `sessions`, `sessions_by_socket`,
//   `pending`, `stops_in_flight`, `closing` and every session's fields. It
//   is never held across a stream-manager call or a directory lookup, so
//   notify (under the stream table's read lock) may take it.
// - `idle` wakes the workers that wait for a session to become idle; it is
//   notified after `sessions_mutex` has been released, and its waiters'
//   predicates take `sessions_mutex` (so: `idle`'s lock before
//   `sessions_mutex`, never the other way round).
// - A waiter is finished only under `sessions_mutex`; its worker takes the
//   lock once more after waking, detaches it and only then destroys it.
// - The stream calls that make a connection's body (play, moving the
//   destination) wait for post_process, after the answer's head is out.
// - "ended" releases a segment's worker, which goes on with the next
//   request; "failed", an outside "stopped", reaping and destruction
//   release it too, and close the connection, whose body may be cut short.
class HLSController : public StreamController, public HTTPStreamServer {
public:
  struct Session {
    int fd = -1;  // connection the stream writes to; -1: none
    std::string asset;
    int variant = 0;  // as requested when the session was made; -1: none given
    AssetInfo info;
    int last_seq = -999;
    Torvex::Time::Stamp created;
    Torvex::Time::Stamp idle_since;          // 0 while a connection streams a segment
    std::vector<ConnectionWaiter*> waiters;  // owned by the waiting workers
    bool has_stream = false;                 // a stream runs under the session's id
    bool stream_done = false;                // and its end or failure has been notified
    bool stream_failed = false;              // it was its failure
    int stream_variant = 0;                  // the variant that stream plays
    double busy_since = 0;                   // monotonic; when the segment being sent began
    bool unattended = false;                 // no worker waits for the segment being sent
    bool closes_after = false;               // its connection closes when it ends, as its request asked
    std::deque<int> queue;                   // connections whose next segments wait, in order
    bool stopping = false;                   // tick is stopping the stream; a segment waits for it
  };

  static constexpr int default_port = 8081;
  static constexpr int default_target_duration = 5;
  static constexpr double default_send_timeout = 10.0;
  // Requests for the segments after the one being sent that wait for it: a
  // player fetching one ahead, and the next one that may come before the
  // end of the segment being sent has been noted.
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
  // A segment's stream call, made by post_process once the head is out.
  struct PendingPlay {
    std::uint64_t session_id = 0;
    double start = -1.0;  // -1: play on without a seek
    double end = -1.0;
    bool move = false;      // the destination changes to this connection first
    std::size_t after = 0;  // segments to be sent before this one: 0 for none
    Destination destination;
  };
  enum class Action { START, RECOVER, CONTINUE, TAKE_OVER, QUEUE, RESTART };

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
  // Claims the session for the connection when it is idle (or gone) and no
  // other connection is queued before it; under sessions_mutex.
  bool claim_if_idle(std::uint64_t session_id, int connection_fd, bool& gone);
  // The session whose stream writes to the connection now; null when none.
  // Under sessions_mutex.
  Session* session_on(int connection_fd);
  // Whether the connection carries a segment that is still being sent, and
  // waits (up to that segment's deadline) until it is not; false when it
  // still does.
  bool wait_for_connection(int connection_fd);
  // A new stream under the session id for the segment; false after an error
  // answer was set.
  // connection_fd is the requesting connection's; the destination may be its relay.
  // bounds: the NPT interval the segment plays.
  bool start_segment(std::uint64_t& session_id, const std::string& asset, int variant, int seq,
                     std::pair<double, double> bounds, int connection_fd, const Destination& destination, bool recover,
                     AssetInfo info, Torvex::Web::HTTPMessage& response);
  // Marks the session's segment as being sent on the connection; under
  // sessions_mutex.
  void mark_busy(Session& session, std::uint64_t session_id, int connection_fd);
  // The session's stream is stopped by us: its "stopped" must not be taken
  // for an outside stop.
  void stop_session_stream(std::uint64_t session_id, bool notified);
  // HEAD of a segment: the segment's head, and no stream moves.
  bool describe_chunk(const std::string& asset, int variant, int seq, Torvex::Web::HTTPMessage& response);
  // Seconds the segment being sent may take before it is ended.
  double segment_deadline() const { return target_duration + send_timeout; }
  // Ends what a connection carries when its segment is cut short; under
  // sessions_mutex.
  void break_segment(Session& session);
  // notify's work under sessions_mutex; whether a session changed.
  bool note_event(const StreamNotification& notification);
  // Seconds of the asset a playlist for the variant lists (rounded down to
  // whole segments for a live playlist); live tells which.
  double listed_length(const AssetInfo& info, int variant, bool& live) const;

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

  Torvex::MT::RMutex sessions_mutex;
  std::map<std::uint64_t, Session> sessions;
  std::map<int, std::uint64_t> sessions_by_socket;
  std::map<int, PendingPlay> pending;  // by connection descriptor
  // Stops we made of streams that had not ended, whose "stopped" is ours.
  std::map<std::uint64_t, int> stops_in_flight;
  bool closing = false;
  Torvex::MT::Notifier idle;  // a session became idle, went away, or the controller closes
};

}  // namespace Halvern::Streamer
