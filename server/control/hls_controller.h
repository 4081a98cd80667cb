#pragma once

#include <cstdint>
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
// another connection takes the stream over once it is idle.
//
// Thread contract:
// - handle_request, write_playlist, serve_chunk and post_process run on
//   the connection's worker; notify on whichever thread raised the event;
//   tick and the destructor on the main thread.
// - `sessions_mutex` (recursive) guards `sessions`, `sessions_by_socket`,
//   `pending`, `stops_in_flight`, `closing` and every session's fields. It
//   is never held across a stream-manager call or a directory lookup, so
//   notify (under the stream table's read lock) may take it.
// - A waiter is finished only under `sessions_mutex`; its worker takes the
//   lock once more after waking, detaches it and only then destroys it.
// - The stream calls that make a connection's body (play, moving the
//   destination) wait for post_process, after the answer's head is out.
// - "ended" releases a segment's worker, which goes on with the next
//   request; "failed", an outside "stopped", reaping and destruction
//   release it too, and it then closes the connection, whose body may be
//   cut short.
class HLSController : public StreamController, public HTTPStreamServer {
public:
  struct Session {
    int fd = -1;  // connection the stream writes to; -1: none
    std::string asset;
    int variant = 0;  // as requested; -1: none given
    AssetInfo info;
    int last_seq = -999;
    Torvex::Time::Stamp created;
    Torvex::Time::Stamp idle_since;          // 0 while a connection streams a segment
    std::vector<ConnectionWaiter*> waiters;  // owned by the waiting workers
    bool has_stream = false;                 // a stream runs under the session's id
    bool stream_done = false;                // and its end or failure has been notified
  };

  static constexpr int default_port = 8081;
  static constexpr int default_target_duration = 5;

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

protected:
  void connection_closed(int connection_fd) override;

private:
  // A segment's stream call, made by post_process once the head is out.
  struct PendingPlay {
    std::uint64_t session_id = 0;
    double start = -1.0;  // -1: play on without a seek
    double end = -1.0;
    bool move = false;  // the destination changes to this connection first
    Destination destination;
  };
  enum class Action { START, RECOVER, CONTINUE, TAKE_OVER, RESTART };

  std::string media_playlist(const std::string& asset, int variant, const AssetInfo& info, Torvex::Time::Stamp created,
                             const std::string& licence);
  std::string variant_playlist(const std::string& asset, const AssetInfo& info, const std::string& licence);
  std::string session_cookie(std::uint64_t session_id) const;
  std::uint64_t new_session_id();
  // Waits until the session is idle and claims it for this connection;
  // false after a 409 (or a 503 at shut-down) was set.
  bool take_over(std::uint64_t session_id, int connection_fd, Torvex::Web::HTTPMessage& response, bool& gone);
  // A new stream under the session id for the segment; false after an error
  // answer was set.
  // connection_fd is the requesting connection's; the destination may be its relay.
  // bounds: the NPT interval the segment plays.
  bool start_segment(std::uint64_t& session_id, const std::string& asset, int variant, int seq,
                     std::pair<double, double> bounds, int connection_fd, const Destination& destination, bool recover,
                     Torvex::Web::HTTPMessage& response);
  // The session's stream is stopped by us: its "stopped" must not be taken
  // for an outside stop.
  void stop_session_stream(std::uint64_t session_id, bool notified);
  // HEAD of a segment: the segment's head, and no stream moves.
  bool describe_chunk(const std::string& asset, int variant, Torvex::Web::HTTPMessage& response);

  StreamAccess& access;
  const Torvex::Time::Clock& clock;
  const std::string output_id;
  const int target_duration;
  const Torvex::Time::Duration reap_time;
  const Torvex::Time::Duration wait_idle_time;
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
};

}  // namespace Halvern::Streamer
