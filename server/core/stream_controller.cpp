/*
 * Supplies do-nothing defaults, so a controller overrides only the hooks it needs.
 */
#include "core/stream_controller.h"

namespace Halvern::Streamer {

void StreamController::notify(const StreamNotification&) {}

void StreamController::reload() {}

void StreamController::tick() {}

}  // namespace Halvern::Streamer
