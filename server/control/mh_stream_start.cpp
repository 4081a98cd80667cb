#include "control/mh_stream_start.h"

#include <algorithm>

#include "control/server_object_access.h"
#include "control/stream_manager_access.h"
#include "core/server.h"
#include "core/stream_request.h"
#include "core/stream_result.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "net/net/end_point.h"
#include "net/net/ip_address.h"

namespace Halvern::Streamer {

namespace {

Torvex::Init::AutoRegister<Torvex::Message::Handler, MH_StreamStart, Torvex::XML::Element&> registration(
    &server.message_broker.handler_registry, "stream-start");

// The fault text of a refused start; an unnamed refusal must still not read
// as success.
std::string refusal_text(const StreamResult& result) {
  const std::string reason = refusal_reason(result.refusal);
  return reason.empty() ? "Stream start failed" : reason;
}

// An id goes on into logs and into the XML of the stream's notifications,
// which cannot carry control characters.
bool has_control_character(const std::string& id) {
  return std::any_of(id.begin(), id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

MH_StreamStart::MH_StreamStart(Torvex::XML::Element& config)
    : MH_StreamStart(config, server_stream_access(), server_access()) {}

MH_StreamStart::MH_StreamStart(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam)
    : ControlHandler(config, "stream-start", true, stream_seam, server_seam) {}

std::string MH_StreamStart::handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) {
  StreamController* controller = server.get_controller("soap");
  if (!controller) return "No SOAP controller configured for external stream start";
  const std::string asset = request.get_attr("asset");
  if (asset.empty()) return "No asset specified";
  if (has_control_character(asset)) return "Bad asset id";
  const std::string output = request.get_attr("output");
  if (output.empty()) return "No output specified";
  if (has_control_character(output)) return "Bad output id";

  Torvex::Log::Detail log;
  log << "External stream start request for '" << asset << "' to " << output << std::endl;
  StreamRequest stream_request;
  stream_request.controller = controller;
  stream_request.asset_id = asset;
  stream_request.output_id = output;
  for (Torvex::XML::Element* element : request.get_children("hv:destination")) {
    // A stream to an address that did not resolve, or to a port outside
    // 1 to 65535, would run and reach no one.
    const Torvex::Net::IPAddress address(element->get_attr("address"));
    if (!address.valid()) return "Bad destination address";
    int port = 0;
    if (!read_integer(*element, "port", 0, 1, 65535, port)) return "Bad destination port";
    Destination destination;
    destination.address = Torvex::Net::EndPoint(address, port);
    stream_request.destinations.push_back(destination);
    log << " - destination " << destination.address << std::endl;
  }

  StreamResult result;
  if (!streams.start_stream(stream_request, result)) return refusal_text(result);
  response.set_attr_hex("id", result.stream_id);
  return "";
}

}  // namespace Halvern::Streamer
