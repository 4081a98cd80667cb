// Segments of the HTTP Live Streaming controller: stream start, continuation,
// seek, variant switch and the hand-over of a stream between connections.
#include <algorithm>
#include <string_view>
#include <utility>

#include "control/hls_controller.h"
#include "foundation/log/stream.h"
#include "foundation/text/numbers.h"

namespace Halvern::Streamer {

namespace {

// Index times of access points come a few milliseconds off the whole
// seconds where an encoder put them, and the stream snaps a sought start
// or end to the first access point at or after it. Aimed at a boundary
// itself, a segment would run on to the access point after the one at its
// end, and the next segment would be empty. The end of the asset is not
// moved, so that its last frames are not cut off.
constexpr double BOUNDARY_SLACK = 0.1;

// The variant a stream plays for a request: none given means the first.
int stream_variant(int variant) { return std::max(variant, 0); }

// Seconds of data the variant's files hold; 0 when there is no such variant.
double data_length(const AssetInfo& info, int variant) {
  const auto v = static_cast<std::size_t>(stream_variant(variant));
  return v < info.variants.size() ? info.variants[v].get_duration() : 0.0;
}

// The NPT interval that plays segment seq of duration t, of an asset listed
// for `length` seconds whose data last `data` seconds (0 when not known:
// then the bare boundaries). A configured end inside the data is aimed at
// like an inner boundary.
std::pair<double, double> segment_bounds(int seq, int t, double length, double data) {
  const double boundary = static_cast<double>(seq) * t;
  double next = boundary + t;
  if (length > 0) next = std::min(next, length);
  const double slack = length > 0 ? BOUNDARY_SLACK : 0.0;
  return {seq > 0 ? boundary - slack : 0.0, next < data - BOUNDARY_SLACK ? next - slack : next};
}

}  // namespace

std::string HLSController::segment_asset(const std::string& path, std::uint64_t session_id) {
  constexpr std::string_view ending = ".ts";
  if (!path.ends_with(ending) || path.size() == ending.size()) return path;
  const std::string bare = path.substr(0, path.size() - ending.size());
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto found = sessions.find(session_id);
    if (found != sessions.end()) {
      const Session& session = found->second;
      if (session.asset == path || session.info.id == path) return path;
      if (session.asset == bare || session.info.id == bare) return bare;
    }
  }
  // An id that ends in ".ts" keeps its URL: it wins over the bare one.
  AssetInfo info;
  return access.lookup_asset(path, info) ? path : bare;
}

bool HLSController::serve_chunk(std::uint64_t session_id, const std::string& asset, int variant, int seq,
                                Torvex::Web::HTTPMessage& response, const Torvex::SSL::ClientDetails& client,
                                const Torvex::SSL::TCPSocket& socket) {
  const int connection_fd = socket.fd;
  const Destination destination{client.address, media_fd(socket)};
  if (destination.fd == -1) return error(response, 500, "Internal Server Error");

  Action action = Action::RECOVER;
  bool sequential = false;
  bool notified = false;
  bool beyond_end = false;
  std::size_t after = 0;
  double length = 0;
  double data = 0;
  AssetInfo info;
  const std::string id_text = Torvex::Text::i64tox(session_id);
  // A request for a segment other than the next one, while the session's
  // segment is being sent on another connection, waits this long for it.
  const double give_up = clock.monotonic() + wait_idle_time.seconds();
  bool waited = false;
  for (;;) {
    bool wait = false;
    {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      if (closing) return error(response, 503, "Service Unavailable");
      auto found = sessions.find(session_id);
      if (found == sessions.end()) {
        action = Action::RECOVER;
        break;
      }
      Session& session = found->second;
      bool live = false;
      length = listed_length(session.info, variant, live);
      data = data_length(session.info, variant);
      beyond_end = !live && static_cast<double>(seq) * target_duration >= length;
      if (beyond_end) break;
      if (session.stopping) {
        wait = true;
      } else if (session.last_seq < 0 || !session.has_stream) {
        Torvex::Log::Detail() << "HLS session " << id_text << " starting at seq " << seq << std::endl;
        session.last_seq = seq;
        action = Action::START;
        info = session.info;
      } else if (session.stream_variant != stream_variant(variant)) {
        // The session keeps the variant it was made for, so that a reload
        // of its playlist still finds it.
        Torvex::Log::Detail() << "HLS session " << id_text << " switched to variant " << variant << std::endl;
        notified = session.stream_done;
        session.last_seq = seq;
        action = Action::RESTART;
        // The segment being sent elsewhere is cut short by the restart.
        if (session.fd != connection_fd && !session.idle_since.valid()) {
          for (ConnectionWaiter* waiter : session.waiters) waiter->finish(ConnectionWaiter::End::BROKEN);
          session.waiters.clear();
          break_segment(session);
        }
        info = session.info;
      } else {
        // Computed wide: seq and last_seq may be INT_MAX.
        sequential = static_cast<long long>(session.last_seq) + 1 == seq;
        const bool here = session.fd == connection_fd;
        bool gone = false;
        if (here || claim_if_idle(session_id, connection_fd, gone)) {
          Torvex::Log::Detail() << "HLS session " << id_text << " continuing "
                                << (sequential ? "sequentially" : "non-sequentially") << " at seq " << seq << std::endl;
          if (here) mark_busy(session, session_id, connection_fd);
          session.last_seq = seq;
          action = here ? Action::CONTINUE : Action::TAKE_OVER;
          if (!here)
            Torvex::Log::Detail() << "Switching HLS session " << id_text << " to new FD " << connection_fd << std::endl;
        } else if (sequential && session.queue.size() < max_queued) {
          Torvex::Log::Detail() << "HLS session " << id_text << " queues seq " << seq
                                << " behind the segment being sent" << std::endl;
          session.queue.push_back(connection_fd);
          after = session.queue.size();
          session.last_seq = seq;
          action = Action::QUEUE;
        } else {
          if (!waited)
            Torvex::Log::Error() << "HLS session " << id_text << " is not yet idle for FD switch - waiting"
                                 << std::endl;
          wait = true;
        }
      }
    }
    if (!wait) break;
    waited = true;
    // Woken when the session goes idle, goes away or its stream is stopped.
    const bool settled = idle.wait_until(clock, give_up, [&] {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      auto found = sessions.find(session_id);
      return closing || found == sessions.end() ||
             (found->second.idle_since.valid() && !found->second.stopping && found->second.queue.empty());
    });
    if (!settled) {
      response.code = 409;
      response.reason = "Connection for session exists";
      return true;
    }
  }
  if (beyond_end) return error(response, 404, "Not found");

  if (action == Action::RECOVER) {
    if (!access.lookup_asset(asset, info)) return error(response, 404, "Not found");
    bool live = false;
    length = listed_length(info, variant, live);
    data = data_length(info, variant);
    if (!live && static_cast<double>(seq) * target_duration >= length) return error(response, 404, "Not found");
  }
  const std::pair<double, double> bounds = segment_bounds(seq, target_duration, length, data);
  const double end = bounds.second;
  const double play_start = sequential ? -1.0 : bounds.first;
  switch (action) {
    case Action::CONTINUE:
    case Action::TAKE_OVER:
    case Action::QUEUE: {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      pending[connection_fd] = {session_id, play_start, end, action != Action::CONTINUE, after, destination};
      return true;
    }
    case Action::RESTART:
      stop_session_stream(session_id, notified);
      return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, false, info, response);
    case Action::START:
      return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, false, info, response);
    case Action::RECOVER:
      return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, true, info, response);
  }
  return true;
}

bool HLSController::claim_if_idle(std::uint64_t session_id, int connection_fd, bool& gone) {
  auto found = sessions.find(session_id);
  if (found == sessions.end()) {
    gone = true;
    return true;
  }
  Session& session = found->second;
  if (!session.idle_since.valid() || session.stopping) return false;
  if (!session.queue.empty() && session.queue.front() != connection_fd) return false;
  std::erase(session.queue, connection_fd);
  // The stream is between segments: it is this connection's now.
  mark_busy(session, session_id, connection_fd);
  return true;
}

void HLSController::mark_busy(Session& session, std::uint64_t session_id, int connection_fd) {
  if (session.fd != connection_fd) {
    auto old = sessions_by_socket.find(session.fd);
    if (old != sessions_by_socket.end() && old->second == session_id) sessions_by_socket.erase(old);
    session.fd = connection_fd;
    sessions_by_socket[connection_fd] = session_id;
  }
  session.idle_since = Torvex::Time::Stamp();
  session.busy_since = 0;
  session.unattended = false;
  session.closes_after = false;
}

bool HLSController::start_segment(std::uint64_t& session_id, const std::string& asset, int variant, int seq,
                                  std::pair<double, double> bounds, int connection_fd, const Destination& destination,
                                  bool recover, AssetInfo info, Torvex::Web::HTTPMessage& response) {
  StreamRequest request;
  request.controller = this;
  request.stream_id = session_id;
  request.asset_id = asset;
  request.variant = static_cast<std::uint32_t>(stream_variant(variant));
  request.destinations.push_back(destination);
  request.output_id = output_id;
  request.flags = StreamRequest::FLAG_CUT_AT_ASSET_START | StreamRequest::FLAG_TRUNCATE_AT_ASSET_END;
  StreamResult result;
  if (!access.start_stream(request, result)) {
    if (!recover) {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      auto found = sessions.find(session_id);
      if (found != sessions.end()) {
        found->second.has_stream = false;
        found->second.idle_since = clock.wall();
      }
    }
    idle.notify();
    return refused(response, result.refusal);
  }
  session_id = result.stream_id;

  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  const bool known = sessions.count(session_id) > 0;  // a session reaped meanwhile is made again
  Session& session = get_session(session_id);
  if (!known) {
    session = Session{};
    session.asset = asset;
    session.variant = variant;
    session.info = std::move(info);
    session.created = clock.wall();
    session.last_seq = seq;
    Torvex::Log::Detail() << "Recovered session " << Torvex::Text::i64tox(session_id) << std::endl;
  }
  mark_busy(session, session_id, connection_fd);
  session.has_stream = true;
  session.stream_done = false;
  session.stream_failed = false;
  session.stream_variant = stream_variant(variant);
  pending[connection_fd] = {session_id, bounds.first, bounds.second, false, 0, destination};
  return true;
}

bool HLSController::describe_chunk(const std::string& asset, int variant, int seq, Torvex::Web::HTTPMessage& response) {
  AssetInfo info;
  if (!access.lookup_asset(asset, info) || info.variants.empty() ||
      static_cast<std::size_t>(stream_variant(variant)) >= info.variants.size())
    return error(response, 404, "Not found");
  bool live = false;
  const double length = listed_length(info, variant, live);
  if (!live && static_cast<double>(seq) * target_duration >= length) return error(response, 404, "Not found");
  return true;
}

}  // namespace Halvern::Streamer
