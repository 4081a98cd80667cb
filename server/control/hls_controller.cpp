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
      chunk_prefix(config_accessor.get_value("chunk/@prefix", "")) {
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
    for (auto& [session_id, session] : sessions) {
      for (ConnectionWaiter* waiter : session.waiters) waiter->finish(ConnectionWaiter::End::BROKEN);
      session.waiters.clear();
    }
  }
  idle.notify();
  stop_serving();
}

HLSController::Session& HLSController::get_session(std::uint64_t session_id) {
  auto found = sessions.find(session_id);
  if (found != sessions.end()) return found->second;
  Session& session = sessions[session_id];
  session.created = session.idle_since = clock.wall();
  return session;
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
                                 Torvex::SSL::TCPSocket& socket, Torvex::Net::TCPStream&) {
  PendingPlay play;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto found = pending.find(socket.fd);
    if (found == pending.end()) return;
    play = found->second;
    pending.erase(found);
  }
  // A player fetching ahead has its answer's head already; the data follow
  // the segment being sent.
  bool turn = true;
  if (play.after > 0) {
    const double until =
        clock.monotonic() + static_cast<double>(play.after) * segment_deadline() + wait_idle_time.seconds();
    bool gone = false;
    idle.wait_until(clock, until, [&] {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      return closing || claim_if_idle(play.session_id, socket.fd, gone);
    });
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto session = sessions.find(play.session_id);
    turn =
        !closing && session != sessions.end() && session->second.fd == socket.fd && !session->second.idle_since.valid();
    if (session != sessions.end()) {
      std::erase(session->second.queue, socket.fd);
      if (!turn)
        Torvex::Log::Error() << "HLS session " << Torvex::Text::i64tox(play.session_id)
                             << ": the segment before is still being sent - closing the connection that waits"
                             << std::endl;
    }
  }
  // Only a worker can carry media inside TLS.
  const bool attend = serves_tls();
  ConnectionWaiter waiter(wake_fd(socket));
  if (!turn) waiter.finish(ConnectionWaiter::End::BROKEN);
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto session = sessions.find(play.session_id);
    if (closing || session == sessions.end()) {
      waiter.finish(ConnectionWaiter::End::BROKEN);
    } else if (turn) {
      session->second.busy_since = clock.monotonic();
      session->second.unattended = !attend;
      session->second.closes_after = !attend && !keeps_connection(request);
      if (attend) session->second.waiters.push_back(&waiter);
    }
  }
  if (waiter.end() == ConnectionWaiter::End::NONE) {
    // Only now that the head is out may the segment follow it.
    if (play.move) access.set_destinations(play.session_id, {play.destination});
    double speed = 1.0;
    if (!access.play_stream(play.session_id, speed, play.start, play.end)) {
      {
        Torvex::MT::RMutex::Lock guard(sessions_mutex);
        auto session = sessions.find(play.session_id);
        if (session != sessions.end()) {
          session->second.has_stream = false;
          session->second.unattended = false;
          session->second.idle_since = clock.wall();
        }
        waiter.finish(ConnectionWaiter::End::BROKEN);
      }
      idle.notify();
    }
  }
  // The stream writes on by itself; the connection waits for its next
  // request in the reception meanwhile.
  if (!attend && waiter.end() == ConnectionWaiter::End::NONE) return;
  carry_media(socket, waiter);
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto session = sessions.find(play.session_id);
    if (session != sessions.end()) std::erase(session->second.waiters, &waiter);
  }
  if (waiter.end() != ConnectionWaiter::End::ENDED) socket.shutdown();
}

HLSController::Session* HLSController::session_on(int connection_fd) {
  auto by_socket = sessions_by_socket.find(connection_fd);
  if (by_socket == sessions_by_socket.end()) return nullptr;
  auto session = sessions.find(by_socket->second);
  return session != sessions.end() && session->second.fd == connection_fd ? &session->second : nullptr;
}

bool HLSController::keeps_open(const Torvex::Web::HTTPMessage&, const Torvex::SSL::TCPSocket& socket) {
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  const Session* session = session_on(socket.fd);
  return session && session->closes_after && !session->idle_since.valid();
}

bool HLSController::wait_for_connection(int connection_fd) {
  const auto busy_here = [&](double* until) {
    const Session* session = session_on(connection_fd);
    if (!session || session->idle_since.valid() || !session->unattended) return false;
    if (until) *until = session->busy_since + segment_deadline() + wait_idle_time.seconds();
    return true;
  };
  double until = 0;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    // Its last request said it closes: nothing more is served on it.
    if (const Session* session = session_on(connection_fd); session && session->closes_after) return false;
    if (!busy_here(&until)) return true;
  }
  return idle.wait_until(clock, until, [&] {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    return closing || !busy_here(nullptr);
  });
}

void HLSController::break_segment(Session& session) {
  // The stream's writes then fail at once, and the client sees its body
  // cut short rather than complete.
  if (session.unattended && session.fd >= 0) ::shutdown(session.fd, SHUT_RDWR);
  session.unattended = false;
}

void HLSController::connection_closed(int connection_fd) {
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  pending.erase(connection_fd);
  auto found = sessions_by_socket.find(connection_fd);
  if (found == sessions_by_socket.end()) return;
  auto session = sessions.find(found->second);
  if (session != sessions.end() && session->second.fd == connection_fd) session->second.fd = -1;
  sessions_by_socket.erase(found);
}

void HLSController::notify(const StreamNotification& notification) {
  if (notification.type == StreamNotification::STARTED) return;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (!note_event(notification)) return;
  }
  idle.notify();
}

bool HLSController::note_event(const StreamNotification& notification) {
  if (notification.type == StreamNotification::STOPPED) {
    auto ours = stops_in_flight.find(notification.stream_id);
    if (ours != stops_in_flight.end()) {
      if (--ours->second == 0) stops_in_flight.erase(ours);
      return false;
    }
  }
  auto found = sessions.find(notification.stream_id);
  if (found == sessions.end()) return false;
  Session& session = found->second;
  Torvex::Log::Detail() << "HLS Session " << Torvex::Text::i64tox(notification.stream_id) << " gone idle" << std::endl;
  session.idle_since = clock.wall();
  if (notification.type == StreamNotification::STOPPED) {
    session.has_stream = false;
  } else {
    session.stream_done = true;
    session.stream_failed = notification.type == StreamNotification::FAILED;
  }
  const auto how =
      notification.type == StreamNotification::ENDED ? ConnectionWaiter::End::ENDED : ConnectionWaiter::End::BROKEN;
  for (ConnectionWaiter* waiter : session.waiters) waiter->finish(how);
  session.waiters.clear();
  if (how == ConnectionWaiter::End::BROKEN)
    break_segment(session);
  else if (session.closes_after && session.fd >= 0)
    ::shutdown(session.fd, SHUT_RDWR);  // after the segment's last chunk
  session.unattended = false;
  return true;
}

void HLSController::tick() {
  struct Reaped {
    std::uint64_t id;
    bool has_stream;
    bool notified;
  };
  const Torvex::Time::Stamp now = clock.wall();
  const double now_monotonic = clock.monotonic();
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> released;
  std::vector<Reaped> reaped;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      Session& session = it->second;
      const bool idle_now = session.idle_since.valid();
      const double idle_for = idle_now && now > session.idle_since ? (now - session.idle_since).seconds() : 0.0;
      if (idle_now && now > session.idle_since && idle_for >= reap_time.seconds()) {
        for (ConnectionWaiter* waiter : session.waiters) waiter->finish(ConnectionWaiter::End::BROKEN);
        auto by_socket = sessions_by_socket.find(session.fd);
        if (by_socket != sessions_by_socket.end() && by_socket->second == it->first)
          sessions_by_socket.erase(by_socket);
        reaped.push_back({it->first, session.has_stream && !session.stopping, session.stream_done});
        it = sessions.erase(it);
        continue;
      }
      if (!idle_now && session.busy_since > 0 && now_monotonic - session.busy_since >= segment_deadline()) {
        Torvex::Log::Error() << "HLS session " << Torvex::Text::i64tox(it->first) << ": segment not taken within "
                             << segment_deadline() << " s - ending it" << std::endl;
        session.busy_since = 0;
        if (session.fd >= 0) ::shutdown(session.fd, SHUT_RDWR);
      }
      // A stream that failed, or ended and was not played on within a
      // target duration, holds read buffers the session may never use.
      const bool release = session.has_stream && session.stream_done && !session.stopping && session.queue.empty() &&
                           idle_now && (session.stream_failed || idle_for >= target_duration);
      if (release) {
        session.stopping = true;
        released.push_back(it->first);
      } else if (session.has_stream) {
        kept.push_back(it->first);
      }
      ++it;
    }
  }
  for (std::uint64_t session_id : kept) access.keep_alive(session_id);
  for (std::uint64_t session_id : released) {
    access.stop_stream(session_id);
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto session = sessions.find(session_id);
    if (session == sessions.end()) continue;
    session->second.stopping = false;
    session->second.has_stream = false;
  }
  for (const Reaped& session : reaped) {
    Torvex::Log::Detail() << "HLS reaping idle session " << Torvex::Text::i64tox(session.id) << std::endl;
    if (session.has_stream) stop_session_stream(session.id, session.notified);
  }
  if (!released.empty() || !reaped.empty()) idle.notify();
}

void HLSController::stop_session_stream(std::uint64_t session_id, bool notified) {
  // Counted before the stop: the reaper may tell of it before stop_stream
  // returns.
  if (!notified) {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    ++stops_in_flight[session_id];
  }
  const bool stopped = access.stop_stream(session_id);
  if (notified) return;
  // Once out of the table the stream can no longer end or fail, so whether
  // it did (and so will not tell of its stop) is settled now.
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  auto session = sessions.find(session_id);
  const bool ended_meanwhile = session != sessions.end() && session->second.stream_done;
  if (!stopped || ended_meanwhile) {
    auto ours = stops_in_flight.find(session_id);
    if (ours != stops_in_flight.end() && --ours->second == 0) stops_in_flight.erase(ours);
  }
}

}  // namespace Halvern::Streamer
