#pragma once

#include "foundation/channel/error.h"

namespace TestSupport {

// The channel error the action throws, or one with code -1 (no code of a
// channel's) when it throws none.
template <typename Action>
Torvex::Channel::Error thrown_error(Action action) {
  try {
    action();
  } catch (const Torvex::Channel::Error& e) {
    return e;
  }
  return Torvex::Channel::Error(static_cast<Torvex::Channel::Error::Code>(-1), "no error");
}

}  // namespace TestSupport
