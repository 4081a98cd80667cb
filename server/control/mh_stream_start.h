#pragma once

#include <string>

#include "control/control_handler.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// "stream-start": starts a stream of "asset" through "output" to the
// "hv:destination" children ("address", "port") in the SOAP controller's
// name, and answers with the new stream's "id". Streams started here are kept
// alive by stream-control requests or time out.
class MH_StreamStart : public ControlHandler {
public:
  // On the server: the form the "stream-start" factory makes.
  explicit MH_StreamStart(Torvex::XML::Element& config);
  // The seams must outlive the handler.
  MH_StreamStart(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam);

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override;
};

}  // namespace Halvern::Streamer
