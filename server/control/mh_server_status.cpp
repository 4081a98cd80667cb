/*
 * Answers a status request by handing the response element to the stream and server objects, which
 * fill it in themselves. No XML is built here, and the handler has no fault to return: its one
 * result is the empty string.
 */
#include "control/mh_server_status.h"

#include "control/server_object_access.h"
#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

namespace {
Torvex::Init::AutoRegister<Torvex::Message::Handler, MH_ServerStatus, Torvex::XML::Element&> registration(
    &server.message_broker.handler_registry, "server-status");
}  // namespace

MH_ServerStatus::MH_ServerStatus(Torvex::XML::Element& config)
    : MH_ServerStatus(config, server_stream_access(), server_access()) {}

MH_ServerStatus::MH_ServerStatus(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam)
    : ControlHandler(config, "server-status", true, stream_seam, server_seam) {}

std::string MH_ServerStatus::handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) {
  // A request without the attribute counts as false and gets the admission status alone.
  const bool with_streams = request.get_attr_bool("streams", false);
  Torvex::Log::Detail log;
  log << "External server status request" << (with_streams ? ", including streams" : "") << std::endl;
  if (with_streams) streams.get_status(response);
  server.get_admission_status(response);
  return "";
}

}  // namespace Halvern::Streamer
