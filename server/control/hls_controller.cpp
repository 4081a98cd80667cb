// The HTTP Live Streaming controller: configuration, request routing, the
// holding of a connection while a segment streams into it, stream events
// and the reaping of idle sessions. Playlists are in hls_playlist.cpp,
// segments in hls_segment.cpp.
#include "control/hls_controller.h"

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
  if (!check_version(request, response)) return true;
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    Torvex::Log::Error() << "HLS controller got method " << request.method << " request" << std::endl;
    return error(response, 501, "Not implemented");
  }
  const std::string asset = asset_name(request, response, true);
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
  response.headers.put("Transfer-Encoding", "chunked");
  response.headers.put("Content-Type", "video/MP2T");
  // A HEAD tells what a GET would get, and leaves every stream as it is.
  if (head) return describe_chunk(asset, variant, response);
  serve_chunk(session_id, asset, variant, seq, response, client, socket);
  // No stream follows an error: its announced chunked body must still end,
  // or the player waits for chunks that never come.
  if (response.code != 200) response.body = "0\r\n\r\n";
  return true;
}

void HLSController::post_process(Torvex::Web::HTTPMessage&, Torvex::SSL::ClientDetails&, Torvex::SSL::TCPSocket& socket,
                                 Torvex::Net::TCPStream&) {
  ConnectionWaiter waiter(wake_fd(socket));
  PendingPlay play;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto found = pending.find(socket.fd);
    if (found == pending.end()) return;
    play = found->second;
    pending.erase(found);
    auto session = sessions.find(play.session_id);
    if (closing || session == sessions.end())
      waiter.finish(ConnectionWaiter::End::BROKEN);
    else
      session->second.waiters.push_back(&waiter);
  }
  if (waiter.end() == ConnectionWaiter::End::NONE) {
    // Only now that the head is out may the segment follow it.
    if (play.move) access.set_destinations(play.session_id, {play.destination});
    double speed = 1.0;
    if (!access.play_stream(play.session_id, speed, play.start, play.end)) {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      auto session = sessions.find(play.session_id);
      if (session != sessions.end()) session->second.has_stream = false;
      waiter.finish(ConnectionWaiter::End::BROKEN);
    }
  }
  carry_media(socket, waiter);
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto session = sessions.find(play.session_id);
    if (session != sessions.end()) std::erase(session->second.waiters, &waiter);
  }
  if (waiter.end() != ConnectionWaiter::End::ENDED) socket.shutdown();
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
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  if (notification.type == StreamNotification::STOPPED) {
    auto ours = stops_in_flight.find(notification.stream_id);
    if (ours != stops_in_flight.end()) {
      if (--ours->second == 0) stops_in_flight.erase(ours);
      return;
    }
  }
  auto found = sessions.find(notification.stream_id);
  if (found == sessions.end()) return;
  Session& session = found->second;
  Torvex::Log::Detail() << "HLS Session " << Torvex::Text::i64tox(notification.stream_id) << " gone idle" << std::endl;
  session.idle_since = clock.wall();
  if (notification.type == StreamNotification::STOPPED)
    session.has_stream = false;
  else
    session.stream_done = true;
  const auto how =
      notification.type == StreamNotification::ENDED ? ConnectionWaiter::End::ENDED : ConnectionWaiter::End::BROKEN;
  for (ConnectionWaiter* waiter : session.waiters) waiter->finish(how);
  session.waiters.clear();
}

void HLSController::tick() {
  struct Reaped {
    std::uint64_t id;
    bool has_stream;
    bool notified;
  };
  const Torvex::Time::Stamp now = clock.wall();
  std::vector<std::uint64_t> kept;
  std::vector<Reaped> reaped;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      Session& session = it->second;
      const bool reap = session.idle_since.valid() && now > session.idle_since &&
                        (now - session.idle_since).seconds() >= reap_time.seconds();
      if (!reap) {
        if (session.has_stream) kept.push_back(it->first);
        ++it;
        continue;
      }
      for (ConnectionWaiter* waiter : session.waiters) waiter->finish(ConnectionWaiter::End::BROKEN);
      auto by_socket = sessions_by_socket.find(session.fd);
      if (by_socket != sessions_by_socket.end() && by_socket->second == it->first) sessions_by_socket.erase(by_socket);
      reaped.push_back({it->first, session.has_stream, session.stream_done});
      it = sessions.erase(it);
    }
  }
  for (std::uint64_t session_id : kept) access.keep_alive(session_id);
  for (const Reaped& session : reaped) {
    Torvex::Log::Detail() << "HLS reaping idle session " << Torvex::Text::i64tox(session.id) << std::endl;
    if (session.has_stream) stop_session_stream(session.id, session.notified);
  }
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
