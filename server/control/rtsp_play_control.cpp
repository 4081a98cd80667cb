// PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN and OPTIONS: steering
// a running stream by its session.
#include "control/rtsp_controller.h"

#include <cmath>

#include "foundation/log/stream.h"
#include "foundation/text/numbers.h"

namespace Halvern::Streamer {

namespace {

// strtod also takes "nan" and "inf", which no stream can play at.
double read_scale(const std::string& text) {
  double speed = Torvex::Text::stod(text);
  // 0.0 is also the speed handle_pause asks for, so such a text is passed on as a pause and not as
  // normal speed.
  return std::isfinite(speed) ? speed : 0.0;
}

}  // namespace

bool RTSPController::handle_play(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                 Torvex::Net::EndPoint client) {
  std::uint64_t session_id = get_session(request, response, client);
  if (!session_id) return true;
  double start;
  double end;
  // A missing bound comes back as -1: "npt=10-" gives 10 and -1, and no Range header gives -1
  // twice. False means a header without "=" or a unit other than npt.
  if (!parse_range(request, start, end)) return error(response, 501, "Not implemented");
  std::string scale = request.headers.get("scale");
  PlayRequest play;
  play.speed = scale.empty() ? 1.0 : read_scale(scale);
  play.start = start;
  play.end = end;
  play.checked = true;
  // Worked out before anything moves: a refused play leaves the stream as
  // it was, and the answer is where the data will start and stop.
  const PlayAnswer answer = access.play(session_id, play);
  if (answer.outcome == PlayAnswer::Outcome::REFUSED) return error(response, 457, "Invalid Range");
  // When the play is neither refused nor under way there are no worked-out values to report, so
  // the requested range and speed are echoed instead.
  const bool found = answer.outcome == PlayAnswer::Outcome::PLAYS;
  response.headers.put("range", found ? range_text(answer.start, answer.end) : range_text(start, end));
  if (!scale.empty()) response.headers.put("scale", npt_text(found ? answer.speed : play.speed));
  return true;
}

// A pause is a checked play at speed 0. Unlike handle_play it turns no outcome into an error:
// anything but PLAYS reports -1 for both bounds, the values parse_range gives for an absent range.
bool RTSPController::handle_pause(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                  Torvex::Net::EndPoint client) {
  std::uint64_t session_id = get_session(request, response, client);
  if (!session_id) return true;
  PlayRequest pause;
  pause.speed = 0;
  pause.checked = true;
  const PlayAnswer answer = access.play(session_id, pause);
  const bool found = answer.outcome == PlayAnswer::Outcome::PLAYS;
  response.headers.put("range", range_text(found ? answer.start : -1, found ? answer.end : -1));
  return true;
}

bool RTSPController::handle_get_parameter(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                          Torvex::Net::EndPoint client) {
  std::uint64_t session_id = get_session(request, response, client);
  if (!session_id) return true;
  response.headers.put("Content-type", "text/parameters");
  // The words are searched for anywhere in the body, so position is answered before duration
  // whatever order the client used, and a body with neither gets just the content type.
  if (request.body.find("position") != std::string::npos)
    response.body += "position: " + npt_text(access.get_stream_position(session_id)) + "\r\n";
  if (request.body.find("duration") != std::string::npos)
    response.body += "duration: " + npt_text(access.get_stream_duration(session_id)) + "\r\n";
  return true;
}

bool RTSPController::handle_set_parameter(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                          Torvex::Net::EndPoint client) {
  // The parameters in the body are not read; the answer is whatever the session lookup leaves in
  // response.
  get_session(request, response, client);
  return true;
}

// session_id is written in either case: 0 tells the caller that no session was found, any other
// value names the stream that was told to stop. The result of stop_stream does not change the
// answer.
bool RTSPController::handle_teardown(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                     Torvex::Net::EndPoint client, std::uint64_t& session_id) {
  Torvex::Log::Detail() << "TEARDOWN from " << client << " for session " << request.headers.get("session") << std::endl;
  session_id = get_session(request, response, client);
  if (session_id) access.stop_stream(session_id);
  return true;
}

bool RTSPController::handle_options(const Torvex::Web::HTTPMessage&, Torvex::Web::HTTPMessage& response,
                                    Torvex::Net::EndPoint) {
  // Fixed text, whatever the request asks about; a method added to the controller has to be added
  // here too.
  response.headers.put("public", "GET_PARAMETER, SET_PARAMETER, PLAY, PAUSE, DESCRIBE, OPTIONS, SETUP, TEARDOWN");
  return true;
}

}  // namespace Halvern::Streamer
