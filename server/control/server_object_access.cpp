/*
 * Forwards each server-wide request of the control handlers to the server object or to its
 * directory and admission control, adding no logic or state.
 */
#include "control/server_object_access.h"

#include "core/server.h"

namespace Halvern::Streamer {

StreamController* ServerObjectAccess::get_controller(const std::string& id) { return server.get_controller(id); }

void ServerObjectAccess::reconfigure() { server.reconfigure(); }

void ServerObjectAccess::reload_directory() { server.directory.reload(); }

void ServerObjectAccess::get_admission_status(Torvex::XML::Element& parent) {
  server.admission_control.get_status(parent);
}

void ServerObjectAccess::shut_down() { server.sigterm(); }

ServerAccess& server_access() {
  // Built on the first call, which the language makes thread-safe, and shared by every later
  // caller.
  static ServerObjectAccess access(server);
  return access;
}

}  // namespace Halvern::Streamer
