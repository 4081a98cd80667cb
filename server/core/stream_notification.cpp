#include "core/stream_notification.h"

namespace Halvern::Streamer {

const char* StreamNotification::type_name(int type) {
  switch (type) {
    case STARTED: return "started";
    case STOPPED: return "stopped";
    case ENDED: return "ended";
    case FAILED: return "failed";
    default: return "";
  }
}

}  // namespace Halvern::Streamer
