// DESCRIBE: a configured text template, chosen by accepted media type and
// asset id, with variables about the asset filled in.
#include "control/rtsp_controller.h"

#include <algorithm>
#include <cstdio>

#include "foundation/log/stream.h"
#include "foundation/misc/saturate.h"
#include "foundation/text/lines.h"
#include "foundation/text/pattern.h"
#include "foundation/text/transform.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

namespace {

// Blank lines go first, then the indent the remaining lines share, so a template may be indented
// along with the XML around it. The crlf step runs last but before variables are filled in, so a
// line break inside a variable's value is not converted.
std::string template_text(const Torvex::XML::Element& response) {
  std::string text = Torvex::Text::strip_blank_lines(response.get_content());
  text = Torvex::Text::remove_indent(text, Torvex::Text::get_common_indent(text));
  if (response.get_attr_bool("crlf", false)) Torvex::Text::subst(text, "\n", "\r\n");
  return text;
}

}  // namespace

bool RTSPController::handle_describe(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                     Torvex::Net::EndPoint client, Torvex::Net::EndPoint local) {
  Torvex::Log::StreamSet log;
  std::string accepted = request.headers.get("accept");
  if (accepted.empty()) accepted = "application/sdp";
  log.detail << "DESCRIBE from " << client << " for " << request.url << " (" << accepted << ")" << std::endl;

  std::string asset_id = get_asset(request, response);
  if (asset_id.empty()) return true;
  StreamRequest stream_request;
  parse_url_parameters(request.url, stream_request);
  Torvex::Misc::PropertyList variables;
  if (!get_describe_variables(asset_id, stream_request, local, variables)) return error(response, 404, "Not found");

  std::list<std::string> types = Torvex::Text::split(accepted, ',', true);
  // The configured order decides, not the order of the client's types: the first element whose
  // type is accepted and whose pattern fits wins. An element for one asset therefore has to stand
  // before one of the same type with the default pattern "*".
  for (const Torvex::XML::Element* candidate : config_accessor.get_elements("describe/response")) {
    std::string type = candidate->get_attr("type");
    std::string pattern = candidate->get_attr("asset", "*");
    if (std::find(types.begin(), types.end(), type) == types.end()) continue;
    if (!Torvex::Text::pattern_match(pattern, asset_id, false)) continue;
    log.detail << "Content-Type " << type << " selected" << std::endl;
    log.detail << "Asset pattern " << pattern << " selected" << std::endl;
    response.headers.put("Content-Type", type);
    response.body = variables.interpolate(template_text(*candidate));
    return true;
  }
  // Also reached when a type matched but its pattern did not fit the asset.
  log.error << "No describe response available for types " << accepted << std::endl;
  return error(response, 415, "Unsupported Media Type");
}

// Returns false, with variables untouched, both for an unknown asset and for a variant it does not
// have; handle_describe answers 404 to either.
bool RTSPController::get_describe_variables(const std::string& asset_id, const StreamRequest& request,
                                            Torvex::Net::EndPoint local, Torvex::Misc::PropertyList& variables) {
  AssetInfo info;
  if (!access.lookup_asset(asset_id, info)) return false;
  // Guards the index below: "variant=-1" in the URL arrives as 4294967295 and stops here.
  if (request.variant >= info.variants.size()) {
    Torvex::Log::Error() << "Variant " << request.variant << " requested, only " << info.variants.size() << " available"
                         << std::endl;
    return false;
  }
  const Playlist& playlist = info.variants[request.variant];
  int rate_bps = playlist.get_max_rate();
  variables.add("asset", asset_id);
  variables.add_int("rate_bps", rate_bps);
  variables.add_int("rate_kbps", rate_bps / 1000);

  double duration = 0;
  std::string duration_text;
  double total = playlist.get_duration();
  // For a live asset or a total of 0 the variable is still added, but as empty text rather than a
  // zero time.
  if (!playlist.live && total != 0) {
    duration = total - request.start_npt;
    // With a total of 100, start 30 and end 50, the 70 seconds left are cut to 20. A negative end
    // means none was given.
    if (request.end_npt >= 0) duration = std::min(duration, request.end_npt - request.start_npt);
    duration_text = npt_text(duration);
  }
  variables.add("duration", duration_text);

  std::uint64_t length;
  if (request.start_npt > 0 || request.end_npt >= 0) {
    // The length of a part is estimated from the maximum rate: 2,000,000 bits per second over 20
    // seconds gives 250,000 * 20 = 5,000,000 bytes.
    double bytes = static_cast<double>(rate_bps / 8) * duration;
    length = Torvex::Misc::saturate_cast<std::uint64_t>(bytes);
  } else {
    length = playlist.get_length();
  }
  variables.add("length", std::to_string(length));
  variables.add("server_ip", local.host.get_dotted_quad());
  variables.add("ntp_time", std::to_string(Torvex::Time::Stamp::now().raw()));
  return true;
}

}  // namespace Halvern::Streamer
