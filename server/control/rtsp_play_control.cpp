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
  return std::isfinite(speed) ? speed : 0.0;
}

}  // namespace

bool RTSPController::handle_play(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                 Torvex::Net::EndPoint client) {
  std::uint64_t session_id = get_session(request, response, client);
  if (!session_id) return true;
  double start;
  double end;
  if (!parse_range(request, start, end)) return error(response, 501, "Not implemented");
  const bool seeks = start >= 0;
  std::string scale = request.headers.get("scale");
  double speed = scale.empty() ? 1.0 : read_scale(scale);
  // The stream writes back the speed it takes and the end it stops at; a
  // start at or past that end is answered as the range it is, since nothing
  // follows it.
  access.play_stream(session_id, speed, start, end);
  if (seeks && end >= 0 && start >= end) return error(response, 457, "Invalid Range");
  response.headers.put("range", range_text(start, end));
  if (!scale.empty()) response.headers.put("scale", npt_text(speed));
  return true;
}

bool RTSPController::handle_pause(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                  Torvex::Net::EndPoint client) {
  std::uint64_t session_id = get_session(request, response, client);
  if (!session_id) return true;
  double speed = 0;
  double start = -1;
  double end = -1;
  access.play_stream(session_id, speed, start, end);
  response.headers.put("range", range_text(start, end));
  return true;
}

bool RTSPController::handle_get_parameter(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                          Torvex::Net::EndPoint client) {
  std::uint64_t session_id = get_session(request, response, client);
  if (!session_id) return true;
  response.headers.put("Content-type", "text/parameters");
  if (request.body.find("position") != std::string::npos)
    response.body += "position: " + npt_text(access.get_stream_position(session_id)) + "\r\n";
  if (request.body.find("duration") != std::string::npos)
    response.body += "duration: " + npt_text(access.get_stream_duration(session_id)) + "\r\n";
  return true;
}

bool RTSPController::handle_set_parameter(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                          Torvex::Net::EndPoint client) {
  get_session(request, response, client);
  return true;
}

bool RTSPController::handle_teardown(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                     Torvex::Net::EndPoint client, std::uint64_t& session_id) {
  Torvex::Log::Detail() << "TEARDOWN from " << client << " for session " << request.headers.get("session") << std::endl;
  session_id = get_session(request, response, client);
  if (session_id) access.stop_stream(session_id);
  return true;
}

bool RTSPController::handle_options(const Torvex::Web::HTTPMessage&, Torvex::Web::HTTPMessage& response,
                                    Torvex::Net::EndPoint) {
  response.headers.put("public", "GET_PARAMETER, SET_PARAMETER, PLAY, PAUSE, DESCRIBE, OPTIONS, SETUP, TEARDOWN");
  return true;
}

}  // namespace Halvern::Streamer
