#include "control/control_handler.h"

#include <cstdlib>

#include "core/xml_namespace.h"

namespace Halvern::Streamer {

ControlHandler::ControlHandler(const Torvex::XML::Element& config, const std::string& document_name, bool complex,
                               StreamAccess& stream_seam, ServerAccess& server_seam)
    : Handler(config.name, document_name, complex, "hv", XML_NAMESPACE), streams(stream_seam), server(server_seam) {}

std::uint64_t ControlHandler::read_id(const Torvex::XML::Element& request) { return request.get_attr_hex("id", 0); }

bool ControlHandler::read_integer(const Torvex::XML::Element& element, const std::string& attr, int absent, int low,
                                  int high, int& value) {
  long long number = absent;
  if (element.has_attr(attr)) {
    const std::string text = element.get_attr(attr);
    // Past the range of long long strtoll gives its limit, which is out of
    // any range asked for here as well.
    number = std::strtoll(text.c_str(), nullptr, 10);
  }
  if (number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace Halvern::Streamer
