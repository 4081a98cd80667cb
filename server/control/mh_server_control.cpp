/*
 * Maps the child elements of a "server-control" message to calls on the server and its
 * controllers. The work happens in handle_message, where an empty return means success and other
 * text is the fault. Shutdown and full reload end the handling at once, while directory and
 * controller reloads can share one request.
 */
#include "control/mh_server_control.h"

#include "control/server_object_access.h"
#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

namespace {
Torvex::Init::AutoRegister<Torvex::Message::Handler, MH_ServerControl, Torvex::XML::Element&> registration(
    &server.message_broker.handler_registry, "server-control");
}  // namespace

MH_ServerControl::MH_ServerControl(Torvex::XML::Element& config)
    : MH_ServerControl(config, server_stream_access(), server_access()) {}

MH_ServerControl::MH_ServerControl(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam)
    : ControlHandler(config, "server-control", false, stream_seam, server_seam) {}

std::string MH_ServerControl::handle_message(Torvex::XML::Element& request, Torvex::XML::Element&) {
  Torvex::Log::StreamSet log;
  log.detail << "External server control request" << std::endl;
  // get_child refers to the shared Element::none when the child is absent, so addresses are
  // compared, not contents.
  auto has = [&](const char* command) { return &request.get_child(command) != &Torvex::XML::Element::none; };

  if (has("hv:shutdown")) {
    log.summary << "Shutdown requested from external message" << std::endl;
    server.shut_down();
    return "";
  }
  if (has("hv:reload")) {
    log.summary << "Total reload requested from external message" << std::endl;
    server.reconfigure();
    return "";
  }
  // There is no return here, so controller reloads follow; one that looks up assets as it reloads,
  // like PermanentController, is asked after the directory.
  if (has("hv:reload-directory")) {
    log.summary << "Directory reload requested from external message" << std::endl;
    server.reload_directory();
  }
  // Earlier reloads are not undone: with ids a, x, b and x unknown, a is reloaded, b is not, and
  // the fault is returned.
  for (Torvex::XML::Element* element : request.get_children("hv:reload-controller")) {
    const std::string id = element->get_attr("id");
    log.summary << "Reload of " << id << " controller requested from external message" << std::endl;
    StreamController* controller = server.get_controller(id);
    if (!controller) {
      log.error << "Reload requested for unknown controller " << id << std::endl;
      return "No such controller";
    }
    controller->reload();
  }
  return "";
}

}  // namespace Halvern::Streamer
