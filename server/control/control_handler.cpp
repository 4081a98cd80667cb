#include "control/control_handler.h"

#include "core/xml_namespace.h"

namespace Halvern::Streamer {

ControlHandler::ControlHandler(const Torvex::XML::Element& config, const std::string& document_name, bool complex,
                               StreamAccess& stream_seam, ServerAccess& server_seam)
    : Handler(config.name, document_name, complex, "hv", XML_NAMESPACE), streams(stream_seam), server(server_seam) {}

std::uint64_t ControlHandler::read_id(const Torvex::XML::Element& request) { return request.get_attr_hex("id", 0); }

}  // namespace Halvern::Streamer
