// SETUP with transport selection, and the URL and Range readers that PLAY
// and DESCRIBE share with it.
#include "control/rtsp_controller.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/playlist_item.h"
#include "foundation/log/stream.h"
#include "foundation/text/lines.h"
#include "foundation/text/numbers.h"
#include "foundation/text/transform.h"
#include "foundation/time/duration.h"
#include "net/net/ip_address.h"

namespace Halvern::Streamer {

namespace {

constexpr int MAX_PORT = 65535;
constexpr int MAX_CHANNEL = 255;
const char* const NO_PORT = "Bad request - no client_port or interleaved in Transport";

// Leading base-10 digits of a parameter such as "5000-5001"; fallback when
// it has none; -1 for a negative number, which is no port or channel.
int leading_int(const std::string* text, int fallback) {
  if (!text || text->empty()) return fallback;
  if ((*text)[0] == '-' && text->size() > 1 && std::isdigit(static_cast<unsigned char>((*text)[1]))) return -1;
  if (!std::isdigit(static_cast<unsigned char>((*text)[0]))) return 0;
  long long value = 0;
  for (char c : *text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
    if (value > 1000000) break;  // far past any port or channel
  }
  return static_cast<int>(value);
}

constexpr double MAX_NPT = PlaylistItem::MAX_NPT;

// NPT text from the client: "1e308:0:0" overflows to infinity, which no
// stream can seek to; such a value counts as 0. A finite one past any end
// is held at MAX_NPT.
double npt_seconds(const std::string& text) {
  double seconds = Torvex::Time::Duration(text).seconds();
  return std::isfinite(seconds) ? std::clamp(seconds, -MAX_NPT, MAX_NPT) : 0.0;
}

// A start before the beginning is the beginning.
double start_npt(double seconds) { return std::clamp(seconds, 0.0, MAX_NPT); }

bool is_play_mode(const Torvex::Misc::PropertyList& parameters) {
  std::string mode = Torvex::Text::toupper(parameters.get("mode", "PLAY"));
  return mode == "PLAY" || mode == "\"PLAY\"";
}

}  // namespace

bool RTSPController::handle_setup(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                  Torvex::Net::EndPoint client, const std::string& hardware_address, int socket,
                                  SetupOutcome& outcome) {
  Torvex::Log::StreamSet log;
  log.detail << "SETUP from " << client << " (" << hardware_address << ") for " << request.url << std::endl;

  int best_score = -1;
  std::string chosen;
  std::string output_id;
  std::list<Torvex::XML::Element*> map = config_accessor.get_elements("transports/map");
  for (const std::string& spec : request.headers.get_all_splitting("transport")) {
    std::string protocol = spec;
    Torvex::Misc::PropertyList parameters = Torvex::Web::MIMEHeaders::split_parameters(protocol);
    if (parameters.get("unicast").empty()) {
      log.detail << "Ignored multicast transport: " << spec << std::endl;
      continue;
    }
    if (!is_play_mode(parameters)) {
      log.detail << "Ignored non-PLAY transport: " << spec << std::endl;
      continue;
    }
    bool known = false;
    for (const Torvex::XML::Element* entry : map) {
      if (entry->get_attr("transport") != protocol) continue;
      known = true;
      int score = Torvex::Text::stoi(entry->get_attr("score", "0"));
      if (score > best_score) {
        best_score = score;
        chosen = spec;
        output_id = entry->get_attr("output");
      }
    }
    if (!known) log.detail << "Ignored unknown transport: " << spec << std::endl;
  }
  if (chosen.empty()) return error(response, 461, "Unsupported transport");
  log.detail << "Selected output '" << output_id << "' from transport " << chosen << std::endl;

  std::string chosen_name = chosen;
  Torvex::Misc::PropertyList parameters = Torvex::Web::MIMEHeaders::split_parameters(chosen_name);
  std::string destination = parameters.get("destination");
  if (!destination.empty() && !(Torvex::Net::IPAddress(destination) == client.host))
    return error(response, 403, "Forbidden - destination is third party");

  // Which number the stream needs follows its output, known once it has
  // started: a UDP port, or the one-byte channel of every frame on the
  // connection. One out of range would quietly go somewhere else.
  const int client_port = leading_int(parameters.find("client_port"), 0);
  const int channel = leading_int(parameters.find("interleaved"), -1);
  const bool port_fits = client_port > 0 && client_port <= MAX_PORT;
  const bool channel_fits = channel >= 0 && channel <= MAX_CHANNEL;
  if (!port_fits && !channel_fits) return error(response, 400, NO_PORT);

  std::string asset_id = get_asset(request, response);
  if (asset_id.empty()) return true;

  // Everything the client sent is read before a stream exists: an error
  // answered after would leave one running with no session.
  const bool immediate = config_accessor.get_value_bool("sessions/play/@immediate", false);
  double start = 0;
  double end = -1;
  if (immediate && !parse_range(request, start, end)) return error(response, 501, "Not implemented");

  const int provisional = port_fits ? client_port : channel;
  StreamRequest stream_request;
  stream_request.controller = this;
  stream_request.asset_id = asset_id;
  stream_request.destinations.push_back({Torvex::Net::EndPoint(client.host, provisional), socket});
  stream_request.output_id = output_id;
  parse_url_parameters(request.url, stream_request);

  StreamResult result;
  if (!access.start_stream(stream_request, result)) return refused(response, result.refusal);
  const auto abandon = [&](int code, const std::string& reason) {
    access.stop_stream(result.stream_id);
    return error(response, code, reason);
  };
  if (result.on_connection ? !channel_fits : !port_fits) {
    log.error << "Output '" << output_id << "' needs " << (result.on_connection ? "interleaved" : "client_port")
              << " in transport " << chosen << std::endl;
    return abandon(400, NO_PORT);
  }
  if (const int wanted = result.on_connection ? channel : client_port; wanted != provisional) {
    std::vector<Destination> destinations{{Torvex::Net::EndPoint(client.host, wanted), socket}};
    if (!access.set_destinations(result.stream_id, destinations)) return abandon(500, "Internal Server Error");
  }

  if (!immediate) {
    start = 0;
    end = access.get_stream_duration(result.stream_id);
  } else {
    log.detail << "Starting playing immediately at " << npt_text(start) << std::endl;
    PlayRequest play;
    play.start = start;
    play.end = end;
    play.checked = true;
    const PlayAnswer answer = access.play(result.stream_id, play);
    // Refused, the stream has not moved: it is stopped, as no session names it.
    if (answer.outcome == PlayAnswer::Outcome::REFUSED) return abandon(457, "Invalid Range");
    if (answer.outcome == PlayAnswer::Outcome::PLAYS) {
      start = answer.start;
      end = answer.end;
    }
  }
  // Only now: a refused play leaves no session to name.
  std::string session = Torvex::Text::i64tox(result.stream_id);
  std::string timeout_parameter = config_accessor.get_value("sessions/timeout/@parameter");
  if (!timeout_parameter.empty()) session += ";timeout=" + timeout_parameter;
  response.headers.put("session", session);
  response.headers.put("transport", chosen + ";source=" + result.source.host.get_dotted_quad() +
                                        ";server_port=" + std::to_string(result.source.port));
  response.headers.put("range", range_text(start, end));
  outcome.session_id = result.stream_id;
  outcome.media_on_connection = result.on_connection;
  return true;
}

std::string RTSPController::get_asset(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response) {
  Torvex::XML::Element parts("url");
  if (!request.url.split(parts)) {
    error(response, 400, "Bad request - bad URI");
    return "";
  }
  std::string path = parts.get_child("path").get_content();
  if (path.empty()) {
    error(response, 400, "Bad request - no asset");
    return "";
  }
  if (path[0] != '/') {
    error(response, 400, "Bad request - URL not absolute");
    return "";
  }
  path.erase(0, 1);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    error(response, 400, "Bad request - no asset");
    return "";
  }
  std::string asset_id = Torvex::Web::URL::decode(path, false);
  // The id goes on to directory lookups that build file paths from it.
  if (!Torvex::Web::URL::is_safe_id(asset_id)) {
    Torvex::Log::Error() << "Refused unsafe asset id in " << request.url << std::endl;
    error(response, 400, "Bad request - bad asset");
    return "";
  }
  return asset_id;
}

void RTSPController::parse_url_parameters(const Torvex::Web::URL& url, StreamRequest& request) {
  Torvex::Log::Detail log;
  Torvex::Misc::PropertyList query;
  if (url.get_query(query)) {
    if (const std::string* start = query.find("start")) {
      request.start_npt = start_npt(npt_seconds(*start));
      log << "Query parameter sets start to NPT " << npt_text(request.start_npt) << std::endl;
    }
    if (const std::string* end = query.find("end")) {
      request.end_npt = npt_seconds(*end);
      log << "Query parameter sets end to NPT " << npt_text(request.end_npt) << std::endl;
    }
    if (const std::string* variant = query.find("variant")) {
      // A negative index wraps to one no asset has, so it is refused later.
      request.variant = static_cast<std::uint32_t>(Torvex::Text::stoi(*variant));
      log << "Query parameter sets variant to " << request.variant << std::endl;
    }
  }
  std::string fragment = url.get_fragment();
  if (fragment.empty()) return;
  std::list<std::string> fields = Torvex::Text::split(fragment, '-', true);
  double base = request.start_npt;
  auto field = fields.begin();
  // Each term is at most MAX_NPT, so the sums stay finite.
  request.start_npt = start_npt(base + npt_seconds(*field));
  log << "Fragment sets start to NPT " << npt_text(request.start_npt);
  if (++field != fields.end()) {
    double candidate = std::min(base + npt_seconds(*field), MAX_NPT);
    if (request.end_npt < 0 || candidate < request.end_npt) request.end_npt = candidate;
    log << " and end to NPT " << npt_text(request.end_npt);
  }
  log << std::endl;
}

bool RTSPController::parse_range(const Torvex::Web::HTTPMessage& request, double& start, double& end) {
  start = -1.0;
  end = -1.0;
  std::string range = request.headers.get("range");
  if (!range.empty()) {
    std::size_t equals = range.find('=');
    if (equals == std::string::npos) {
      Torvex::Log::Error() << "Malformed Range: " << range << std::endl;
      return false;
    }
    std::string unit = range.substr(0, equals);
    if (unit != "npt") {
      Torvex::Log::Error() << "Unimplemented Range type: " << unit << std::endl;
      return false;
    }
    std::string rest = range.substr(equals + 1);
    std::size_t dash = rest.find('-');
    std::string start_text = Torvex::Text::canonicalise_space(rest.substr(0, dash));
    std::string end_text = dash == std::string::npos ? "" : Torvex::Text::canonicalise_space(rest.substr(dash + 1));
    if (!start_text.empty() && start_text != "now") start = npt_seconds(start_text);
    if (!end_text.empty() && end_text != "now") end = npt_seconds(end_text);
  }
  if (start != -1.0 || end != -1.0)
    Torvex::Log::Detail() << "Got range " << npt_text(start) << "-" << npt_text(end) << std::endl;
  return true;
}

}  // namespace Halvern::Streamer
