#pragma once

#include "foundation/log/message.h"
#include "foundation/mt/mutex.h"

namespace Torvex::Log {

// Receives log messages. A channel never logs through the global logger
// from inside its own `log`: the chain's mutexes are not recursive.
class Channel {
public:
  Channel() = default;
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  virtual void log(Message& message) = 0;

protected:
  // For the derived class's own state.
  MT::Mutex mutex;
};

}  // namespace Torvex::Log
