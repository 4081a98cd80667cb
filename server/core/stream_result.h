#pragma once

#include <cstdint>

#include "net/net/end_point.h"

namespace Halvern::Streamer {

// Why start_stream refused a stream; each front end turns it into a status
// of its own protocol.
enum class StreamRefusal {
  NONE,                  // not refused
  NOT_FOUND,             // unknown asset or variant
  FORBIDDEN,             // admission control forbade it
  TOO_MANY_STREAMS,      // admission control: no stream to spare
  NOT_ENOUGH_BANDWIDTH,  // admission control: no bandwidth to spare
  INTERNAL_ERROR,        // anything else: output, group, start, duplicate id
};

// The words a refusal is reported in where no protocol status carries it
// (control message faults, logs): "Not found", "Forbidden", "Service
// Unavailable", "Not Enough Bandwidth", "Internal Server Error"; "" for
// NONE.
const char* refusal_reason(StreamRefusal refusal);

// What start_stream answers. source stays the invalid end point and
// stream_id 0 unless the stream was started.
struct StreamResult {
  std::uint64_t stream_id = 0;
  Torvex::Net::EndPoint source;
  StreamRefusal refusal = StreamRefusal::NONE;
  // The stream's output writes into the destinations' connections (their
  // fd), so the stream must not outlive them.
  bool on_connection = false;
};

}  // namespace Halvern::Streamer
