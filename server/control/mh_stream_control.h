#pragma once

#include <string>

#include "control/control_handler.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// "stream-control": with none of "speed", "offset" and "end" a keep-alive
// of stream "id", otherwise a play request (speed 1, no seek and the end
// unchanged for what is absent), which keeps the stream alive as well.
class MH_StreamControl : public ControlHandler {
public:
  // On the server: the form the "stream-control" factory makes.
  explicit MH_StreamControl(Torvex::XML::Element& config);
  // The seams must outlive the handler.
  MH_StreamControl(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam);

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override;
};

}  // namespace Halvern::Streamer
