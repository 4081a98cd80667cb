#pragma once

#include <string>

#include "control/control_handler.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// "server-control": its children are the commands. "hv:shutdown" ends the
// serving process (under the watchdog a new one follows) and nothing else is
// done; else "hv:reload" reloads the whole dynamic configuration; else
// "hv:reload-directory" reloads the asset directory and each
// "hv:reload-controller" reloads the controller named by its "id", stopping
// at the first unknown one.
class MH_ServerControl : public ControlHandler {
public:
  // On the server: the form the "server-control" factory makes.
  explicit MH_ServerControl(Torvex::XML::Element& config);
  // The seams must outlive the handler.
  MH_ServerControl(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam);

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override;
};

}  // namespace Halvern::Streamer
