#pragma once

#include <cstdint>
#include <string>

namespace Torvex::Tube {

// One frame as callers send and receive it. On the wire:
//   tag (4) | length (4) | flags (4) | data (length bytes)
// the integers unsigned and most significant byte first, frames back to back.
// Tag 0 is never written: in a queue it marks an entry without a frame (a
// restart or shutdown marker).
struct Message {
  uint32_t tag = 0;
  uint32_t flags = 0;
  std::string data;
};

}  // namespace Torvex::Tube
