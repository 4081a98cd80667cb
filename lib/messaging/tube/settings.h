#pragma once

#include <cstddef>
#include <cstdint>

namespace Torvex::Tube {

// The limits and waits of a framed client; times in seconds. The defaults
// are the bus's.
struct Settings {
  // A received frame announcing more data drops the connection as out of
  // step.
  uint32_t max_frame_length = 16u << 20;
  // Senders wait while more frames than this are queued; posters queue more
  // while the connection takes frames...
  std::size_t send_queue_limit = 1024;
  // ...up to this many bytes held in all (data and FrameQueue::ENTRY_COST a
  // frame): some 90,000 stream notifications, far more than a server's
  // streams can end at once.
  std::size_t send_queue_bytes = 64u << 20;
  // A connection that nothing has left for this long since it had frames
  // to send (no byte written to it, none acknowledged by the server's side:
  // down, or not read) is stalled: senders stop waiting for room and
  // posters' frames beyond send_queue_limit are dropped.
  double send_timeout = 5;
  int connect_timeout = 5;
  // After a failed read or write, before reconnecting.
  double restart_delay = 1;
  // After a reconnection failed, before the next try.
  double retry_delay = 10;
  // How long the send thread holds a frame for a dead connection before
  // looking again (a reconnection wakes it at once).
  double dead_socket_wait = 10;
  // How long shutdown first lets the send thread write out the frames
  // queued before it, and the server's side acknowledge them, while the
  // connection is up.
  double drain_wait = 2;
  // How long shutdown waits for both threads before cancelling them.
  double shutdown_wait = 5.5;
};

}  // namespace Torvex::Tube
