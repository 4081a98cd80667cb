#pragma once

#include "foundation/log/channel.h"

namespace Torvex::Log {

// A channel that passes some messages on to `next` (not owned).
class Filter : public Channel {
public:
  explicit Filter(Channel& next_) : next(next_) {}

protected:
  Channel& next;
};

}  // namespace Torvex::Log
