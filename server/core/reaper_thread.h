#pragma once

#include "foundation/mt/thread.h"

namespace Halvern::Streamer {

class StreamManager;

// Stops, releases and deletes the streams that the stream manager queues,
// off the threads that stopped them.
// Thread contract: built, started and deleted by the stream manager's
// owner thread; `run` reaps until the end marker, which the owner queues
// and then waits for the thread to end (cancelling it only as the last
// resort), so that it is not cancelled while it reaps.
class ReaperThread : public Torvex::MT::Thread {
public:
  explicit ReaperThread(StreamManager& manager_) : manager(manager_) {}
  ~ReaperThread() override;

  void run() override;

private:
  StreamManager& manager;
};

}  // namespace Halvern::Streamer
