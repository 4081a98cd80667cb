#pragma once

#include <string>

#include "control/control_handler.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// "stream-status": answers with the "hv:stream" status element of stream
// "id", without counting as a use of the stream.
class MH_StreamStatus : public ControlHandler {
public:
  // On the server: the form the "stream-status" factory makes.
  explicit MH_StreamStatus(Torvex::XML::Element& config);
  // The seams must outlive the handler.
  MH_StreamStatus(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam);

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override;
};

}  // namespace Halvern::Streamer
