// The HTTP Live Streaming controller: configuration, request routing, the
// holding of a connection while a segment streams into it, stream events
// and the reaping of idle sessions. Playlists are in hls_playlist.cpp,
// segments in hls_segment.cpp.
#include "control/hls_controller.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/property_list.h"
#include "foundation/text/numbers.h"
#include "foundation/text/transform.h"

namespace Halvern::Streamer {

namespace {

const char* const SERVER_NAME = "Halvern HTTP Live Streaming Server";
const char* const SERVER_VERSION = "3.1.6";

Torvex::Init::AutoRegister<StreamController, HLSController, Torvex::XML::Element&> registration(
    &server.controller_registry, "hls");

// Leading decimal digits with an optional sign, as strtol reads them, held
// to the range of an int; 0 when there are none.
int decimal(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

int target_from(const Torvex::XML::PathAccessor& accessor, const std::string& id) {
  const int seconds = accessor.get_value_int("target/@duration", HLSController::default_target_duration);
  if (seconds >= 1) return seconds;
  Torvex::Log::Error() << "HLS controller '" << id << "': target duration " << seconds
                       << " is not a whole number of seconds of at least 1 - using "
                       << HLSController::default_target_duration << std::endl;
  return HLSController::default_target_duration;
}

double send_timeout_from(const Torvex::XML::PathAccessor& accessor, const std::string& id) {
  const double seconds = accessor.get_value_real("send/@timeout", HLSController::default_send_timeout);
  if (seconds > 0 && seconds <= 3600) return seconds;
  Torvex::Log::Error() << "HLS controller '" << id << "': send time-out " << seconds
                       << " is not a number of seconds above 0 and at most 3600 - using "
                       << HLSController::default_send_timeout << std::endl;
  return HLSController::default_send_timeout;
}

int max_entries_from(const Torvex::XML::PathAccessor& accessor, const std::string& id) {
  const int entries = accessor.get_value_int("playlist/@max-entries", HLSController::default_max_entries);
  if (entries >= 1) return entries;
  Torvex::Log::Error() << "HLS controller '" << id << "': playlist/@max-entries " << entries << " is below 1 - using "
                       << HLSController::default_max_entries << std::endl;
  return HLSController::default_max_entries;
}

// A request that leaves its connection open afterwards (HTTP/1.1 without
// "Connection: close").
bool keeps_connection(const Torvex::Web::HTTPMessage& request) {
  return Torvex::Text::tolower(request.headers.get("connection")) != "close";
}

}  // namespace

HLSController::HLSController(Torvex::XML::Element& configuration)
    : HLSController(configuration, server_stream_access(), server.ssl_context.get(), Torvex::Time::Clock::system()) {}

HLSController::HLSController(Torvex::XML::Element& configuration, StreamAccess& stream_access,
                             Torvex::SSL::Context* context, const Torvex::Time::Clock& time_source)
    : StreamController(configuration),
      HTTPStreamServer(config, context, std::string(SERVER_NAME) + " v" + SERVER_VERSION, default_port),
      access(stream_access),
      clock(time_source),
      output_id(config_accessor.get_value("stream/@output", "tcp")),
      target_duration(target_from(config_accessor, id)),
      reap_time(config_accessor.get_value("reap/@time", "30")),
      wait_idle_time(config_accessor.get_value("wait-idle/@time", "1")),
      send_timeout(send_timeout_from(config_accessor, id)),
      max_entries(max_entries_from(config_accessor, id)),
      encryption_type(config_accessor.get_value("encryption/@type", "")),
      encryption_url_template(config_accessor.get_value("encryption/url/@template", "")),
      encryption_force(config_accessor.get_value_bool("encryption/@force", false)),
      playlist_prefix(config_accessor.get_value("playlist/@prefix", "")),
      chunk_prefix(config_accessor.get_value("chunk/@prefix", "")),
      hand_over_settings{target_duration + send_timeout, static_cast<double>(target_duration), max_queued,
                         wait_idle_time.seconds()} {
  secret_parameters = {"licence"};
  start_serving({"HTTP Live Streaming", "HTTP Live Streaming"}, id, output_id);
  Torvex::Log::Detail() << "HLS target duration: " << target_duration << std::endl;
  Torvex::Log::Detail() << "HLS reap time: " << reap_time.seconds() << std::endl;
  Torvex::Log::Detail() << "HLS wait-for-idle time: " << wait_idle_time.seconds() << std::endl;
  Torvex::Log::Detail() << "HLS send time-out: " << send_timeout << std::endl;
}

HLSController::~HLSController() {
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    closing = true;
    for (auto& [session_id, session] : sessions)
      if (session.carrier) session.carrier->finish(ConnectionWaiter::End::BROKEN);
  }
  turns.notify();
  stop_serving();
}

HLSController::Session& HLSController::get_session(std::uint64_t session_id) {
  auto found = sessions.find(session_id);
  if (found != sessions.end()) return found->second;
  Session& session = sessions.try_emplace(session_id, hand_over_settings).first->second;
  session.created = session.idle_since = clock.wall();
  return session;
}

HLSController::Session* HLSController::find_session(std::uint64_t session_id) {
  auto found = sessions.find(session_id);
  return found == sessions.end() ? nullptr : &found->second;
}

std::size_t HLSController::session_count() {
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  return sessions.size();
}

bool HLSController::has_session(std::uint64_t session_id) {
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  return sessions.count(session_id) > 0;
}

bool HLSController::handle_request(Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                   Torvex::SSL::ClientDetails& client, Torvex::SSL::TCPSocket& socket,
                                   Torvex::Net::TCPStream&) {
  // A request that follows a segment on its connection before that segment
  // has ended (pipelined) is answered after it, or not at all.
  if (!wait_for_connection(socket.fd)) {
    socket.shutdown();
    return true;
  }
  if (!check_version(request, response)) return true;
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    Torvex::Log::Error() << "HLS controller got method " << request.method << " request" << std::endl;
    return error(response, 501, "Not implemented");
  }
  std::string asset = asset_name(request, response, true);
  if (asset.empty()) return true;

  Torvex::Misc::PropertyList query;
  request.url.get_query(query);
  const std::string variant_text = query.get("variant");
  const int variant = variant_text.empty() ? -1 : decimal(variant_text);
  std::uint64_t session_id = Torvex::Text::xtoi64(query.get("session"));
  if (!session_id) session_id = Torvex::Text::xtoi64(request.get_cookie("session"));
  if (session_id) Torvex::Log::Detail() << "Session ID " << Torvex::Text::i64tox(session_id) << " quoted" << std::endl;
  const std::string seq_text = query.get("seq");
  const int seq = seq_text.empty() ? -1 : decimal(seq_text);

  if (seq < 0) return write_playlist(session_id, asset, variant, query.get("licence"), client, response);
  asset = segment_asset(asset, session_id);
  response.headers.put("Transfer-Encoding", "chunked");
  response.headers.put("Content-Type", "video/MP2T");
  // A HEAD tells what a GET would get, and leaves every stream as it is.
  if (head) {
    describe_chunk(asset, variant, seq, response);
  } else {
    serve_chunk(session_id, asset, variant, seq, response, client, socket);
  }
  // No stream follows an error: its announced chunked body must still end,
  // or the player waits for chunks that never come.
  if (response.code != 200) response.body = "0\r\n\r\n";
  return true;
}

void HLSController::post_process(Torvex::Web::HTTPMessage& request, Torvex::SSL::ClientDetails&,
                                 Torvex::SSL::TCPSocket& socket, Torvex::Net::TCPStream& stream) {
  Pending play;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto found = pending.find(socket.fd);
    if (found == pending.end()) return;
    play = found->second;
    pending.erase(found);
  }
  if (play.ahead) {
    // The head is out: the data follow the segments before this one, each
    // of which ends or is cut short within its deadline.
    const double after_due = static_cast<double>(max_queued) * segment_deadline() + wait_idle_time.seconds();
    const double until = clock.monotonic() + segment_deadline() + after_due;
    const HLSHandOver::Verdict verdict = await_verdict(play.session_id, play.ticket, until, true, after_due);
    StreamRefusal refusal = StreamRefusal::NONE;
    if (verdict != HLSHandOver::Verdict::TURN || !start_turn(play, refusal)) {
      {
        Torvex::MT::RMutex::Lock guard(sessions_mutex);
        withdraw(play.session_id, play.ticket);
      }
      if (verdict == HLSHandOver::Verdict::EMPTY || verdict == HLSHandOver::Verdict::REFUSED) {
        // Past the end of the data: the body ends with no segment in it.
        stream << "0\r\n\r\n";
        stream.flush();
        return;
      }
      Torvex::Log::Error() << "HLS session " << Torvex::Text::i64tox(play.session_id)
                           << ": the segment asked for ahead cannot be sent - closing its connection" << std::endl;
      socket.shutdown();
      return;
    }
  }
  // Only a worker can carry media inside TLS.
  const bool attend = serves_tls();
  ConnectionWaiter waiter(wake_fd(socket));
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    Session* session = find_session(play.session_id);
    if (closing || !session || session->segments.verdict(play.ticket) != HLSHandOver::Verdict::TURN) {
      waiter.finish(ConnectionWaiter::End::BROKEN);
    } else {
      session->carrier = attend ? &waiter : nullptr;
      session->closes_after = !attend && !keeps_connection(request);
    }
  }
  // While the stream writes into a plain connection, a next request on it
  // waits in the reception, with no worker, until the segment has ended.
  const bool held = !attend && waiter.end() == ConnectionWaiter::End::NONE;
  if (held) hold_requests(socket.fd);
  // Only now that the head is out may the segment follow it.
  if (waiter.end() == ConnectionWaiter::End::NONE && !play_turn(play)) {
    {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      if (Session* session = find_session(play.session_id); session && session->carrier == &waiter)
        session->carrier = nullptr;
      waiter.finish(ConnectionWaiter::End::BROKEN);
    }
    if (held) release_requests(socket.fd);
  }
  // The stream writes on by itself; the connection waits for its next
  // request in the reception meanwhile.
  if (!attend && waiter.end() == ConnectionWaiter::End::NONE) return;
  carry_media(socket, waiter);
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (Session* session = find_session(play.session_id); session && session->carrier == &waiter)
      session->carrier = nullptr;
  }
  if (waiter.end() != ConnectionWaiter::End::ENDED) socket.shutdown();
}

HLSController::Session* HLSController::session_on(int connection_fd) {
  auto by_socket = sessions_by_socket.find(connection_fd);
  if (by_socket == sessions_by_socket.end()) return nullptr;
  Session* session = find_session(by_socket->second);
  return session && session->segments.sending_to() == connection_fd ? session : nullptr;
}

bool HLSController::keeps_open(const Torvex::Web::HTTPMessage&, const Torvex::SSL::TCPSocket& socket) {
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  const Session* session = session_on(socket.fd);
  return session && session->closes_after;
}

bool HLSController::wait_for_connection(int connection_fd) {
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    const Session* session = session_on(connection_fd);
    if (!session) return true;
    // Its last request said it closes: nothing more is served on it.
    if (session->closes_after) return false;
  }
  double until = 0;
  // Read again at every wake: the segment's deadline moves on once its
  // length is known.
  for (;;) {
    double due = 0;
    const bool free = turns.wait_until(clock, until, [&] {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      const Session* session = session_on(connection_fd);
      if (closing || !session) return true;
      due = session->segments.sending_due() + wait_idle_time.seconds();
      return false;
    });
    if (free) return true;
    if (due <= until) return false;
    until = due;
  }
}

void HLSController::settle(std::uint64_t session_id, Session& session, HLSHandOver::Release release) {
  if (release) {
    // A plain connection's segment is written by the stream alone: an end
    // cut short shows as the connection's close, a whole one closes it only
    // when its request asked for that (after the last chunk).
    if (session.carrier) {
      session.carrier->finish(release.broken ? ConnectionWaiter::End::BROKEN : ConnectionWaiter::End::ENDED);
    } else {
      if (release.broken || session.closes_after) ::shutdown(release.connection, SHUT_RDWR);
      // Its next request may be served now (or, closed, its close seen).
      release_requests(release.connection);
    }
    session.carrier = nullptr;
    session.closes_after = false;
  }
  const int carrying = session.segments.sending_to();
  if (carrying != session.carrying) {
    auto old = sessions_by_socket.find(session.carrying);
    if (old != sessions_by_socket.end() && old->second == session_id) sessions_by_socket.erase(old);
    if (carrying != -1) sessions_by_socket[carrying] = session_id;
    session.carrying = carrying;
  }
  if (!session.segments.idle())
    session.idle_since = Torvex::Time::Stamp();
  else if (!session.idle_since.valid())
    session.idle_since = clock.wall();
}

void HLSController::connection_closed(int connection_fd) {
  std::uint64_t session_id = 0;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    pending.erase(connection_fd);
    auto found = sessions_by_socket.find(connection_fd);
    if (found == sessions_by_socket.end()) return;
    session_id = found->second;
  }
  // Asked without the lock; a stream that ends meanwhile has its segment
  // released by its end, and the close then finds it gone.
  const bool played_out = access.has_played_out(session_id);
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto found = sessions_by_socket.find(connection_fd);
    if (found == sessions_by_socket.end() || found->second != session_id) return;
    Session* session = find_session(session_id);
    if (!session) {
      sessions_by_socket.erase(found);
      return;
    }
    settle(session_id, *session, session->segments.connection_closed(connection_fd, clock.monotonic(), played_out));
  }
  turns.notify();
}

void HLSController::notify(const StreamNotification& notification) {
  if (notification.type == StreamNotification::STARTED) return;
  bool data_ended = false;
  if (notification.type == StreamNotification::ENDED) {
    {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      if (!find_session(notification.stream_id)) return;
    }
    // Whether the stream ran out of data tells a segment's end from the
    // data's; the stream's position, an estimate by the clock, falls
    // behind on a busy machine.
    data_ended = access.ran_out(notification.stream_id);
  }
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (!note_event(notification, data_ended)) return;
  }
  turns.notify();
}

bool HLSController::note_event(const StreamNotification& notification, bool data_ended) {
  if (notification.type == StreamNotification::STOPPED) {
    auto ours = stops_in_flight.find(notification.stream_id);
    if (ours != stops_in_flight.end()) {
      if (--ours->second == 0) stops_in_flight.erase(ours);
      return false;
    }
  }
  Session* session = find_session(notification.stream_id);
  if (!session) return false;
  HLSHandOver& segments = session->segments;
  const double now = clock.monotonic();
  HLSHandOver::Release release;
  switch (notification.type) {
    case StreamNotification::ENDED: {
      const int seq = segments.sending_seq();
      release = segments.ended(data_ended, now);
      if (data_ended)
        Torvex::Log::Detail() << "HLS session " << Torvex::Text::i64tox(notification.stream_id)
                              << ": the data end inside seq " << seq << std::endl;
      break;
    }
    case StreamNotification::FAILED: release = segments.failed(now); break;
    default: release = segments.stopped_outside(now); break;
  }
  if (release)
    Torvex::Log::Detail() << "HLS Session " << Torvex::Text::i64tox(notification.stream_id) << " gone idle"
                          << std::endl;
  settle(notification.stream_id, *session, release);
  return true;
}

void HLSController::tick() {
  struct Reaped {
    std::uint64_t id;
    bool has_stream;
    bool told;
  };
  const Torvex::Time::Stamp now = clock.wall();
  const double now_monotonic = clock.monotonic();
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> released;
  std::vector<Reaped> reaped;
  bool changed = false;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      Session& session = it->second;
      HLSHandOver& segments = session.segments;
      if (segments.hand_over_due(now_monotonic)) {
        settle(it->first, session);
        changed = true;
      }
      const double allowed = segments.sending_due() - segments.sending_since();
      if (const HLSHandOver::Release cut = segments.expire(now_monotonic)) {
        Torvex::Log::Error() << "HLS session " << Torvex::Text::i64tox(it->first) << ": segment not taken within "
                             << allowed << " s - ending it" << std::endl;
        settle(it->first, session, cut);
        changed = true;
      }
      const bool idle_now = session.idle_since.valid();
      if (idle_now && now > session.idle_since && (now - session.idle_since).seconds() >= reap_time.seconds()) {
        auto by_socket = sessions_by_socket.find(session.carrying);
        if (by_socket != sessions_by_socket.end() && by_socket->second == it->first)
          sessions_by_socket.erase(by_socket);
        reaped.push_back({it->first, segments.has_stream(), segments.stream_told()});
        if (segments.has_stream()) reaping.insert(it->first);
        it = sessions.erase(it);
        changed = true;
        continue;
      }
      // A stream that failed, or ended and was not played on within a
      // target duration, holds read buffers the session may never use.
      if (segments.release_due(now_monotonic))
        released.push_back(it->first);
      else if (segments.has_stream())
        kept.push_back(it->first);
      ++it;
    }
  }
  for (std::uint64_t session_id : kept) access.keep_alive(session_id);
  for (std::uint64_t session_id : released) {
    stop_session_stream(session_id);
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (Session* session = find_session(session_id)) {
      session->segments.stopped(clock.monotonic());
      settle(session_id, *session);
    }
    changed = true;
  }
  for (const Reaped& session : reaped) {
    Torvex::Log::Detail() << "HLS reaping idle session " << Torvex::Text::i64tox(session.id) << std::endl;
    if (!session.has_stream) continue;
    stop_session_stream(session.id, session.told);
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    reaping.erase(session.id);
  }
  if (changed) turns.notify();
}

void HLSController::stop_session_stream(std::uint64_t session_id) {
  bool told = true;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (const Session* session = find_session(session_id)) told = session->segments.stream_told();
  }
  stop_session_stream(session_id, told);
}

void HLSController::stop_session_stream(std::uint64_t session_id, bool told) {
  // Counted before the stop: the reaper may tell of it before stop_stream
  // returns.
  if (!told) {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    ++stops_in_flight[session_id];
  }
  const bool stopped = access.stop_stream(session_id);
  if (told) return;
  // Once out of the table the stream can no longer end or fail, so whether
  // it did meanwhile (and so will not tell of its stop) is settled now.
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  const Session* session = find_session(session_id);
  if (stopped && !(session && session->segments.stream_told())) return;
  auto ours = stops_in_flight.find(session_id);
  if (ours != stops_in_flight.end() && --ours->second == 0) stops_in_flight.erase(ours);
}

}  // namespace Halvern::Streamer
