// Segments of the HTTP Live Streaming controller: a request's place in its
// session's hand-over, and the stream steps of its turn (start, restart,
// seek, play on, move between connections).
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

const char* step_name(HLSHandOver::Step step) {
  switch (step) {
    case HLSHandOver::Step::START: return "starting";
    case HLSHandOver::Step::RESTART: return "restarting";
    case HLSHandOver::Step::PLAY_ON: return "continuing sequentially";
    case HLSHandOver::Step::SEEK: return "continuing non-sequentially";
  }
  return "";
}

}  // namespace

std::string HLSController::segment_asset(const std::string& path, std::uint64_t session_id) {
  constexpr std::string_view ending = ".ts";
  if (!path.ends_with(ending) || path.size() == ending.size()) return path;
  const std::string bare = path.substr(0, path.size() - ending.size());
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (const Session* session = find_session(session_id)) {
      if (session->asset == path || session->info.id == path) return path;
      if (session->asset == bare || session->info.id == bare) return bare;
    }
  }
  // An id that ends in ".ts" keeps its URL: it wins over the bare one.
  AssetInfo info;
  if (access.find_asset(path, info)) return path;
  Torvex::Log::Detail() << "HLS segment asset " << path << " taken as " << bare << std::endl;
  return bare;
}

std::pair<double, double> HLSController::segment_interval(const AssetInfo& info, int variant, int seq) const {
  bool live = false;
  // A configured end inside the data is aimed at like an inner boundary.
  const double length = listed_length(info, variant, live);
  const double data = data_length(info, variant);
  const double boundary = static_cast<double>(seq) * target_duration;
  double next = boundary + target_duration;
  if (length > 0) next = std::min(next, length);
  const double slack = length > 0 ? BOUNDARY_SLACK : 0.0;
  // A segment starts where the one before it is aimed to end, so that a
  // seek to it joins that one without a byte lost or sent twice.
  const auto aimed = [&](double at) { return at < data - BOUNDARY_SLACK ? at - slack : at; };
  return {seq > 0 ? aimed(boundary) : 0.0, aimed(next)};
}

bool HLSController::serve_chunk(std::uint64_t session_id, const std::string& asset, int variant, int seq,
                                Torvex::Web::HTTPMessage& response, const Torvex::SSL::ClientDetails& client,
                                const Torvex::SSL::TCPSocket& socket) {
  const int connection_fd = socket.fd;
  Pending request{session_id, 0, false, false, {}, asset, {client.address, media_fd(socket)}};
  if (request.destination.fd == -1) return error(response, 500, "Internal Server Error");

  // An unknown session is made again under its id (or a new one), on the
  // asset the request names.
  AssetInfo info;
  bool known = false;
  // A session being reaped is made again only once its stream has stopped.
  turns.wait_until(clock, clock.monotonic() + wait_idle_time.seconds(), [&] {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    return closing || !reaping.count(session_id);
  });
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (closing || reaping.count(session_id)) return error(response, 503, "Service Unavailable");
    known = find_session(session_id) != nullptr;
  }
  if (!known) {
    if (!access.lookup_asset(asset, info) || file_gone(asset, info, stream_variant(variant)))
      return error(response, 404, "Not found");
    if (!session_id) session_id = new_session_id();
  }
  const std::string id_text = Torvex::Text::i64tox(session_id);
  request.session_id = session_id;

  double give_up = clock.monotonic() + wait_idle_time.seconds();
  bool behind_own = false;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (closing) return error(response, 503, "Service Unavailable");
    Session* session = find_session(session_id);
    // Reaped since it was looked for: the player asks again.
    if (!session && known) return error(response, 503, "Service Unavailable");
    bool live = false;
    const double length = listed_length(session ? session->info : info, variant, live);
    if (!live && static_cast<double>(seq) * target_duration >= length) return error(response, 404, "Not found");
    if (!session) {
      session = &get_session(session_id);
      session->asset = asset;
      session->variant = variant;
      session->info = std::move(info);
      Torvex::Log::Detail() << "Recovered session " << id_text << std::endl;
    }
    request.bounds = segment_interval(session->info, variant, seq);
    request.ticket = ++next_ticket;
    const HLSHandOver::Release released =
        session->segments.request(request.ticket, connection_fd, seq, variant, clock.monotonic());
    if (released) {
      Torvex::Log::Detail() << "HLS session " << id_text << ": the segment being sent on FD " << released.connection
                            << " is cut short for variant " << variant << std::endl;
    }
    // A request behind a segment still being sent on its own connection
    // waits for that segment's end, however long it may take.
    if (session->segments.sending_to() == connection_fd) {
      give_up = session->segments.sending_due() + wait_idle_time.seconds();
      behind_own = true;
    }
    if (session->segments.verdict(request.ticket) == HLSHandOver::Verdict::WAIT &&
        session->segments.sending_to() != -1 && session->segments.sending_to() != connection_fd)
      Torvex::Log::Error() << "HLS session " << id_text << " is not yet idle for FD switch - waiting" << std::endl;
    settle(session_id, *session, released);
  }
  // A request may change others' verdicts too: one that waits to follow
  // it may be answered now.
  turns.notify();

  await_verdict(session_id, request.ticket, give_up, false, behind_own ? wait_idle_time.seconds() : -1);
  {
    // Read again under the lock: the turn may have come since the wait.
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    Session* session = find_session(session_id);
    const HLSHandOver::Verdict verdict =
        closing || !session ? HLSHandOver::Verdict::UNKNOWN : session->segments.verdict(request.ticket);
    switch (verdict) {
      case HLSHandOver::Verdict::TURN: break;
      case HLSHandOver::Verdict::ANSWER:
        Torvex::Log::Detail() << "HLS session " << id_text << " queues seq " << seq << " behind the segment being sent"
                              << std::endl;
        session->segments.answered(request.ticket);
        request.ahead = true;
        pending[connection_fd] = request;
        return true;
      case HLSHandOver::Verdict::REFUSED:
        withdraw(session_id, request.ticket);
        return error(response, 404, "Not found");
      case HLSHandOver::Verdict::WAIT:
        withdraw(session_id, request.ticket);
        response.code = 409;
        response.reason = "Connection for session exists";
        return true;
      default:
        // Broken (its connection is being closed), or the session has gone
        // with the controller.
        withdraw(session_id, request.ticket);
        return error(response, 503, "Service Unavailable");
    }
  }
  StreamRefusal refusal = StreamRefusal::NONE;
  if (!start_turn(request, refusal)) {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    withdraw(session_id, request.ticket);
    // A session made again only for this request is not kept when its
    // stream is refused.
    if (const Session* session = find_session(session_id);
        !known && session && session->segments.idle() && !session->segments.has_stream())
      sessions.erase(session_id);
    return refusal == StreamRefusal::NONE ? error(response, 503, "Service Unavailable") : refused(response, refusal);
  }
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  pending[connection_fd] = request;
  return true;
}

HLSHandOver::Verdict HLSController::await_verdict(std::uint64_t session_id, HLSHandOver::Ticket ticket, double until,
                                                  bool ahead, double after_due) {
  HLSHandOver::Verdict verdict = HLSHandOver::Verdict::UNKNOWN;
  for (;;) {
    double due = 0;
    const bool decided = turns.wait_until(clock, until, [&] {
      Torvex::MT::RMutex::Lock guard(sessions_mutex);
      const Session* session = find_session(session_id);
      verdict = closing || !session ? HLSHandOver::Verdict::UNKNOWN : session->segments.verdict(ticket);
      due = session ? session->segments.sending_due() : 0;
      return verdict != HLSHandOver::Verdict::WAIT && (!ahead || verdict != HLSHandOver::Verdict::ANSWER);
    });
    // A segment whose data last longer than a target duration has a later
    // deadline than the wait counted on.
    if (decided || after_due < 0 || due == 0 || due + after_due <= until) return verdict;
    until = due + after_due;
  }
}

void HLSController::withdraw(std::uint64_t session_id, HLSHandOver::Ticket ticket) {
  Session* session = find_session(session_id);
  if (!session) return;
  settle(session_id, *session, session->segments.withdraw(ticket, clock.monotonic()));
}

bool HLSController::start_turn(Pending& request, StreamRefusal& refusal) {
  HLSHandOver::Turn turn;
  bool told = true;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    Session* session = find_session(request.session_id);
    if (closing || !session || session->segments.verdict(request.ticket) != HLSHandOver::Verdict::TURN) return false;
    turn = session->segments.turn(request.ticket);
    told = session->segments.stream_told();
    const std::string id_text = Torvex::Text::i64tox(request.session_id);
    if (turn.switched)
      Torvex::Log::Detail() << "HLS session " << id_text << " switched to variant " << turn.variant << std::endl;
    Torvex::Log::Detail() << "HLS session " << id_text << " " << step_name(turn.step) << " at seq " << turn.seq
                          << std::endl;
    if (turn.move)
      Torvex::Log::Detail() << "Switching HLS session " << id_text << " to new FD " << turn.connection << std::endl;
  }
  request.started = true;
  if (turn.step == HLSHandOver::Step::PLAY_ON || turn.step == HLSHandOver::Step::SEEK) return true;
  if (turn.step == HLSHandOver::Step::RESTART) {
    stop_session_stream(request.session_id, told);
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (Session* session = find_session(request.session_id)) session->segments.replaced(request.ticket);
  }
  StreamRequest start;
  start.controller = this;
  start.stream_id = request.session_id;
  start.asset_id = request.asset;
  start.variant = static_cast<std::uint32_t>(stream_variant(turn.variant));
  start.destinations.push_back(request.destination);
  start.output_id = output_id;
  start.flags = StreamRequest::FLAG_CUT_AT_ASSET_START | StreamRequest::FLAG_TRUNCATE_AT_ASSET_END;
  StreamResult result;
  if (access.start_stream(start, result)) return true;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (Session* session = find_session(request.session_id)) {
      session->segments.turn_failed(request.ticket, clock.monotonic());
      settle(request.session_id, *session);
    }
  }
  turns.notify();
  refusal = result.refusal;
  return false;
}

bool HLSController::play_turn(const Pending& request) {
  HLSHandOver::Turn turn;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    const Session* session = find_session(request.session_id);
    if (closing || !session || session->segments.verdict(request.ticket) != HLSHandOver::Verdict::TURN) return false;
    turn = session->segments.turn(request.ticket);
  }
  if (turn.move) access.set_destinations(request.session_id, {request.destination});
  const double start = turn.step == HLSHandOver::Step::PLAY_ON ? -1.0 : request.bounds.first;
  // Checked, the play answers where the index places the segment's ends:
  // on access points, which may lie further apart than a target duration.
  PlayRequest checked = unchecked_play(1.0, start, request.bounds.second);
  checked.checked = true;
  PlayAnswer answer = access.play(request.session_id, checked);
  double longer = 0;
  if (answer.outcome == PlayAnswer::Outcome::PLAYS && answer.end >= 0)
    longer = answer.end - answer.start - target_duration;
  // Refused, the segment holds nothing: the stream is played all the same,
  // so that it stands at the segment's end and its end unit ends the body.
  if (answer.outcome == PlayAnswer::Outcome::REFUSED)
    answer = access.play(request.session_id, unchecked_play(1.0, start, request.bounds.second));
  const bool playing = answer.outcome != PlayAnswer::Outcome::NO_STREAM;
  {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    if (Session* session = find_session(request.session_id)) {
      if (playing)
        session->segments.played(request.ticket, longer);
      else
        session->segments.turn_failed(request.ticket, clock.monotonic());
      settle(request.session_id, *session);
    }
  }
  if (!playing) turns.notify();
  return playing;
}

bool HLSController::describe_chunk(const std::string& asset, int variant, int seq, Torvex::Web::HTTPMessage& response) {
  AssetInfo info;
  if (!access.lookup_asset(asset, info) || info.variants.empty() ||
      static_cast<std::size_t>(stream_variant(variant)) >= info.variants.size() ||
      file_gone(asset, info, stream_variant(variant)))
    return error(response, 404, "Not found");
  bool live = false;
  const double length = listed_length(info, variant, live);
  if (!live && static_cast<double>(seq) * target_duration >= length) return error(response, 404, "Not found");
  return true;
}

}  // namespace Halvern::Streamer
