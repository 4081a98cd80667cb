#include "core/stream_result.h"

namespace Halvern::Streamer {

const char* refusal_reason(StreamRefusal refusal) {
  switch (refusal) {
    case StreamRefusal::NONE: return "";
    case StreamRefusal::NOT_FOUND: return "Not found";
    case StreamRefusal::FORBIDDEN: return "Forbidden";
    case StreamRefusal::TOO_MANY_STREAMS: return "Service Unavailable";
    case StreamRefusal::NOT_ENOUGH_BANDWIDTH: return "Not Enough Bandwidth";
    case StreamRefusal::INTERNAL_ERROR: return "Internal Server Error";
  }
  return "";
}

}  // namespace Halvern::Streamer
