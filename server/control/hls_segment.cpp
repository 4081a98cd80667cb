// Segments of the HTTP Live Streaming controller: stream start, continuation,
// seek, variant switch and the hand-over of a stream between connections.
#include <algorithm>
#include <utility>

#include "control/hls_controller.h"
#include "foundation/log/stream.h"
#include "foundation/mt/sleep.h"
#include "foundation/text/numbers.h"

namespace Halvern::Streamer {

namespace {

constexpr unsigned long TAKE_OVER_POLL_US = 10000;

// Index times of access points come a few milliseconds off the whole
// seconds where an encoder put them, and the stream snaps a sought start
// or end to the first access point at or after it. Aimed at a boundary
// itself, a segment would run on to the access point after the one at its
// end, and the next segment would be empty. The end of the asset is not
// moved, so that its last frames are not cut off.
constexpr double BOUNDARY_SLACK = 0.1;

// The variant a stream plays for a request: none given means the first.
int stream_variant(int variant) { return std::max(variant, 0); }

// The NPT interval that plays segment seq of duration t, of an asset of
// `length` seconds (0 when not known: then the bare boundaries).
std::pair<double, double> segment_bounds(int seq, int t, double length) {
  const double boundary = static_cast<double>(seq) * t;
  const double next = boundary + t;
  const double slack = length > 0 ? BOUNDARY_SLACK : 0.0;
  return {seq > 0 ? boundary - slack : 0.0, next < length - BOUNDARY_SLACK ? next - slack : next};
}

}  // namespace

bool HLSController::serve_chunk(std::uint64_t session_id, const std::string& asset, int variant, int seq,
                                Torvex::Web::HTTPMessage& response, const Torvex::SSL::ClientDetails& client,
                                const Torvex::SSL::TCPSocket& socket) {
  const int connection_fd = socket.fd;
  const Destination destination{client.address, media_fd(socket)};
  if (destination.fd == -1) return error(response, 500, "Internal Server Error");

  Action action = Action::RECOVER;
  bool sequential = false;
  bool notified = false;
  double length = 0;
  const std::string id_text = Torvex::Text::i64tox(session_id);
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (closing) return error(response, 503, "Service Unavailable");
    auto found = sessions.find(session_id);
    if (found != sessions.end()) {
      Session& session = found->second;
      const auto played = static_cast<std::size_t>(stream_variant(variant));
      if (played < session.info.variants.size()) length = session.info.variants[played].get_duration();
      if (session.last_seq < 0 || !session.has_stream) {
        Torvex::Log::Detail() << "HLS session " << id_text << " starting at seq " << seq << std::endl;
        session.last_seq = seq;
        action = Action::START;
      } else if (stream_variant(session.variant) == stream_variant(variant)) {
        sequential = session.last_seq + 1 == seq;
        session.last_seq = seq;
        Torvex::Log::Detail() << "HLS session " << id_text << " continuing "
                              << (sequential ? "sequentially" : "non-sequentially") << " at seq " << seq << std::endl;
        if (session.fd == connection_fd) {
          session.idle_since = Torvex::Time::Stamp();
          action = Action::CONTINUE;
        } else {
          action = Action::TAKE_OVER;
        }
      } else {
        // The session keeps the variant it was made for, so that a reload
        // of its playlist still finds it.
        Torvex::Log::Detail() << "HLS session " << id_text << " switched to variant " << variant << std::endl;
        notified = session.stream_done;
        action = Action::RESTART;
      }
    }
  }

  const std::pair<double, double> bounds = segment_bounds(seq, target_duration, length);
  const double end = bounds.second;
  const double play_start = sequential ? -1.0 : bounds.first;
  switch (action) {
    case Action::CONTINUE: {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      pending[connection_fd] = {session_id, play_start, end, false, destination};
      return true;
    }
    case Action::TAKE_OVER: {
      bool gone = false;
      if (!take_over(session_id, connection_fd, response, gone)) return true;
      if (gone)
        return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, true, response);
      Torvex::Log::Detail() << "Switching HLS session " << id_text << " to new FD " << connection_fd << std::endl;
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      pending[connection_fd] = {session_id, play_start, end, true, destination};
      return true;
    }
    case Action::RESTART:
      stop_session_stream(session_id, notified);
      return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, false, response);
    case Action::START:
      return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, false, response);
    case Action::RECOVER:
      return start_segment(session_id, asset, variant, seq, bounds, connection_fd, destination, true, response);
  }
  return true;
}

bool HLSController::take_over(std::uint64_t session_id, int connection_fd, Torvex::Web::HTTPMessage& response,
                              bool& gone) {
  const double began = clock.monotonic();
  for (;;) {
    if (clock.monotonic() - began >= wait_idle_time.seconds()) {
      response.code = 409;
      response.reason = "Connection for session exists";
      return false;
    }
    {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      if (closing) {
        error(response, 503, "Service Unavailable");
        return false;
      }
      auto found = sessions.find(session_id);
      if (found == sessions.end()) {
        gone = true;
        return true;
      }
      Session& session = found->second;
      if (session.idle_since.valid()) {
        // The stream is between segments: it is this connection's now.
        auto old = sessions_by_socket.find(session.fd);
        if (old != sessions_by_socket.end() && old->second == session_id) sessions_by_socket.erase(old);
        session.fd = connection_fd;
        session.idle_since = Torvex::Time::Stamp();
        sessions_by_socket[connection_fd] = session_id;
        return true;
      }
    }
    Torvex::Log::Error() << "HLS session " << Torvex::Text::i64tox(session_id)
                         << " is not yet idle for FD switch - waiting" << std::endl;
    Torvex::MT::sleep_us(TAKE_OVER_POLL_US);
  }
}

bool HLSController::start_segment(std::uint64_t& session_id, const std::string& asset, int variant, int seq,
                                  std::pair<double, double> bounds, int connection_fd, const Destination& destination,
                                  bool recover, Torvex::Web::HTTPMessage& response) {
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
      if (found != sessions.end()) found->second.has_stream = false;
    }
    return refused(response, result.refusal);
  }
  session_id = result.stream_id;

  bool known = false;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    known = !recover && sessions.count(session_id);
  }
  AssetInfo info;
  if (!known && !access.lookup_asset(asset, info)) {
    // Nothing would ever stop a stream without a session.
    access.stop_stream(session_id);
    return error(response, 404, "Not found");
  }

  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  known = sessions.count(session_id) > 0;  // a session reaped meanwhile is made again
  Session& session = get_session(session_id);
  if (!known) {
    session = Session{};
    session.asset = asset;
    session.variant = variant;
    session.info = info;
    session.created = clock.wall();
    session.last_seq = seq;
    Torvex::Log::Detail() << "Recovered session " << Torvex::Text::i64tox(session_id) << std::endl;
  }
  auto old = sessions_by_socket.find(session.fd);
  if (old != sessions_by_socket.end() && old->second == session_id) sessions_by_socket.erase(old);
  session.fd = connection_fd;
  session.has_stream = true;
  session.stream_done = false;
  session.idle_since = Torvex::Time::Stamp();
  sessions_by_socket[connection_fd] = session_id;
  pending[connection_fd] = {session_id, bounds.first, bounds.second, false, destination};
  return true;
}

bool HLSController::describe_chunk(const std::string& asset, int variant, Torvex::Web::HTTPMessage& response) {
  AssetInfo info;
  if (!access.lookup_asset(asset, info) || info.variants.empty() ||
      static_cast<std::size_t>(stream_variant(variant)) >= info.variants.size())
    return error(response, 404, "Not found");
  return true;
}

}  // namespace Halvern::Streamer
