#include "core/stream_notification.h"

namespace Halvern::Streamer {

const char* StreamNotification::type_name(Type kind) {
  switch (kind) {
    case STARTED: return "started";
    case STOPPED: return "stopped";
    case ENDED: return "ended";
    case FAILED: return "failed";
  }
  return "";
}

}  // namespace Halvern::Streamer
