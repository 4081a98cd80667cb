#pragma once

#include <vector>

#include "foundation/log/channel.h"

namespace Torvex::Log {

// Passes every message to each connected channel in connection order;
// an Error line from a thread with a Tally scope only when the tally
// admits it.
// Thread contract: any thread. Lock: `mutex` guards `channels` and is held
// while the message travels the chain, so lines from different threads reach
// the channels one at a time. Lock order: distributor, then the channels'
// own mutexes.
class Distributor : public Channel {
public:
  void log(Message& message) override;
  // A channel connected twice receives every message twice.
  void connect(Channel* channel);
  // Removes every occurrence; once it returns, no thread is inside it.
  void disconnect(Channel* channel);

private:
  std::vector<Channel*> channels;  // not owned
};

// The process's distributor: built before any other static object, so those
// may log while they are built, and never destroyed, so that threads still
// running while the process exits (stream threads are never stopped) can
// log safely.
extern Distributor& logger;

}  // namespace Torvex::Log
