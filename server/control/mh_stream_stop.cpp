/*
 * Stops one stream by id on request from outside. The id is checked first, then the stop is
 * attempted, and an id the stream manager does not know is logged and returned as a fault.
 */
#include "control/mh_stream_stop.h"

#include "control/server_object_access.h"
#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

namespace {
Torvex::Init::AutoRegister<Torvex::Message::Handler, MH_StreamStop, Torvex::XML::Element&> registration(
    &server.message_broker.handler_registry, "stream-stop");
}  // namespace

MH_StreamStop::MH_StreamStop(Torvex::XML::Element& config)
    : MH_StreamStop(config, server_stream_access(), server_access()) {}

MH_StreamStop::MH_StreamStop(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam)
    : ControlHandler(config, "stream-stop", false, stream_seam, server_seam) {}

std::string MH_StreamStop::handle_message(Torvex::XML::Element& request, Torvex::XML::Element&) {
  const std::uint64_t id = read_id(request);
  // 0 serves as "no id", so it is refused before anything is logged or stopped.
  if (id == 0) return "Bad ID";
  Torvex::Log::StreamSet log;
  log.detail << "External stream stop request for stream " << std::hex << id << std::endl;
  // Finding and stopping are one call, so the stream cannot end between a check and the stop; if
  // it has already ended, the request gets the fault below.
  if (streams.stop_stream(id)) return "";
  log.error << "External stream stop request for unknown stream " << std::hex << id << std::endl;
  return "No such stream";
}

}  // namespace Halvern::Streamer
