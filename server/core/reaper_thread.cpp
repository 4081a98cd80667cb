/*
 * Runs the stream manager's reap on its thread, cancelled at destruction.
 */
#include "core/reaper_thread.h"

#include "core/stream_manager.h"

namespace Halvern::Streamer {

ReaperThread::~ReaperThread() { cancel(); }

void ReaperThread::run() { manager.reap(); }

}  // namespace Halvern::Streamer
