#pragma once

#include <string>

#include "control/control_handler.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// "server-status": answers with "hv:admission" and, when "streams" is true,
// first "hv:streams" with every running stream.
class MH_ServerStatus : public ControlHandler {
public:
  // On the server: the form the "server-status" factory makes.
  explicit MH_ServerStatus(Torvex::XML::Element& config);
  // The seams must outlive the handler.
  MH_ServerStatus(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam);

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override;
};

}  // namespace Halvern::Streamer
