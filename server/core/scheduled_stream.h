#pragma once

namespace Torvex::Net {
class SendRing;
}

namespace Halvern::Streamer {

// What a stream thread needs of a stream: one send pass. The stream derives
// from it.
class ScheduledStream {
public:
  virtual ~ScheduledStream() = default;
  // now: the stream thread's clock in seconds. True when the stream has more
  // to send now and wants another pass in this cycle. Called only on the
  // stream thread that serves the stream; takes no lock.
  virtual bool send(double now) = 0;
  // After the last send of each cycle, on the same thread: lets the stream
  // send together what its sends of the cycle held back, or queue it on
  // `ring`, the thread's SendRing (null when the thread has none), which
  // the thread submits once every stream's end_cycle is done.
  virtual void end_cycle(Torvex::Net::SendRing* ring) { (void)ring; }
  // After end_cycle of every stream of the cycle and the submission of the
  // thread's ring, on the same thread: whatever the stream queued has gone
  // out and its results are in.
  virtual void finish_cycle() {}
};

}  // namespace Halvern::Streamer
