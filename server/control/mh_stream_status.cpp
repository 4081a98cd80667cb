/*
 * Looks up one stream by id and lets the stream manager write its status into the response. A
 * failed lookup is logged as an error and returned as the fault text.
 */
#include "control/mh_stream_status.h"

#include "control/server_object_access.h"
#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

namespace {
Torvex::Init::AutoRegister<Torvex::Message::Handler, MH_StreamStatus, Torvex::XML::Element&> registration(
    &server.message_broker.handler_registry, "stream-status");
}  // namespace

MH_StreamStatus::MH_StreamStatus(Torvex::XML::Element& config)
    : MH_StreamStatus(config, server_stream_access(), server_access()) {}

MH_StreamStatus::MH_StreamStatus(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam)
    : ControlHandler(config, "stream-status", true, stream_seam, server_seam) {}

std::string MH_StreamStatus::handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) {
  // Id 0 is not singled out here, as it is for stream control and stop; it goes to the lookup like
  // other ids.
  const std::uint64_t id = read_id(request);
  Torvex::Log::StreamSet log;
  log.detail << "External stream status request for stream ID " << std::hex << id << std::endl;
  // One call both fills the response and tells whether the stream was found, so no separate
  // existence check is needed.
  if (streams.get_stream_status(id, response)) return "";
  log.error << "External stream status request for unknown stream ID " << std::hex << id << std::endl;
  return "No such stream";
}

}  // namespace Halvern::Streamer
