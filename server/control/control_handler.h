#pragma once

#include <string>

#include "control/server_access.h"
#include "control/stream_access.h"
#include "foundation/xml/element.h"
#include "messaging/message/handler.h"

namespace Halvern::Streamer {

// Base of the control message handlers: documents "hv:<document>-request"
// in the server's namespace, answered by acting on the stream manager and
// the server through their seams. A handler keeps no state between calls.
//
// Thread contract: handle_message runs on the SOAP HTTP workers and the bus
// workers, several at once on one handler; the fields never change after
// construction, and the seams do their own locking. Both seams must outlive
// the handler.
class ControlHandler : public Torvex::Message::Handler {
protected:
  ControlHandler(const Torvex::XML::Element& config, const std::string& document_name, bool complex,
                 StreamAccess& stream_seam, ServerAccess& server_seam);

  // The request's "id" attribute as a stream id; 0 when absent or not
  // hexadecimal.
  static std::uint64_t read_id(const Torvex::XML::Element& request);
  // A decimal attribute (absent: `absent`; reading stops at the first
  // character that is not a digit, no digits read 0) into `value`; false,
  // with `value` untouched, when it lies outside [low, high]. The range is
  // tested on the whole number read, so "4294972296" is never taken for the
  // 5000 an int would cut it to.
  static bool read_integer(const Torvex::XML::Element& element, const std::string& attr, int absent, int low, int high,
                           int& value);

  StreamAccess& streams;
  ServerAccess& server;
};

}  // namespace Halvern::Streamer
