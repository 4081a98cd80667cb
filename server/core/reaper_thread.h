#pragma once

#include "foundation/mt/condition.h"
#include "foundation/mt/thread.h"

namespace Halvern::Streamer {

class StreamManager;

// Stops, releases and deletes the streams that the stream manager queues,
// off the threads that stopped them.
// Thread contract: built, started and deleted by the stream manager's
// owner thread; `run` reaps until the end marker.
class ReaperThread : public Torvex::MT::Thread {
public:
  explicit ReaperThread(StreamManager& manager) : manager(manager) {}
  ~ReaperThread() override;

  void run() override;
  // Set when `run` has returned; waited for before the thread is deleted,
  // so that it is never cancelled while it reaps.
  Torvex::MT::Condition done;

private:
  StreamManager& manager;
};

}  // namespace Halvern::Streamer
