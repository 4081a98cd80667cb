#pragma once

#include <cstdint>
#include <string>

#include "net/net/end_point.h"

namespace Halvern::Streamer {

// What start_stream answers. source stays the invalid end point and
// stream_id 0 unless the stream was started.
struct StreamResult {
  std::uint64_t stream_id = 0;
  Torvex::Net::EndPoint source;
  int status = 0;      // on failure: 404, 403, 453, 500 or 503
  std::string reason;  // on failure: the status's reason text
};

}  // namespace Halvern::Streamer
