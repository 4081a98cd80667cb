#pragma once

#include <ostream>

#include "foundation/log/channel.h"

namespace Torvex::Log {

// Writes each message as one line to an output stream (not owned) and
// flushes it. Control characters in the text are written escaped, so that
// no text can end a line early or move the cursor over an earlier one.
// A failed stream stays failed and later lines are lost silently; a writer
// cancelled inside the stream does not count as a failure.
// Thread contract: any thread. Lock: `mutex` guards the stream.
class StreamChannel : public Channel {
public:
  explicit StreamChannel(std::ostream& stream_) : stream(stream_) {}
  void log(Message& message) override;

private:
  std::ostream& stream;
};

}  // namespace Torvex::Log
