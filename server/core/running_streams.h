#pragma once

namespace Torvex::Net {
class IPAddress;
}

namespace Halvern::Streamer {

// What an admission filter may do to the streams already running: the
// stream manager implements it; tests provide their own.
// Thread contract: any thread; it takes the stream table's lock, so a filter
// that holds a lock of its own while calling it puts that lock first.
class RunningStreams {
public:
  virtual ~RunningStreams() = default;

  // Stops the running stream with the lowest id that has a destination at
  // the address, to make room for a new one; false when there is none.
  virtual bool sacrifice_stream_for(const Torvex::Net::IPAddress& address) = 0;
};

}  // namespace Halvern::Streamer
