#pragma once

#include <string>

#include "control/control_handler.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// "stream-stop": stops stream "id", whichever controller started it.
class MH_StreamStop : public ControlHandler {
public:
  // On the server: the form the "stream-stop" factory makes.
  explicit MH_StreamStop(Torvex::XML::Element& config);
  // The seams must outlive the handler.
  MH_StreamStop(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam);

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override;
};

}  // namespace Halvern::Streamer
