#pragma once

namespace Halvern::Streamer {

struct ReadBuffer;

// Sees every read buffer an input marks full. No class of the system is one;
// the hook stays for inputs that are given filters in their configuration.
class InputFilter {
public:
  virtual void filter(ReadBuffer& buffer) = 0;
  virtual ~InputFilter() = default;
};

}  // namespace Halvern::Streamer
