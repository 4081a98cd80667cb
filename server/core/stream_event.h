#pragma once

namespace Halvern::Streamer {

// A control request posted by `Stream::play` and applied by the main thread.
struct StreamEvent {
  enum Type { ALIGNMENT = 1, SEEK = 2, SET_END = 3, CHANGE_SPEED = 4 };

  int type = 0;
  // SEEK and SET_END: a playlist NPT (SET_END negative = no end);
  // CHANGE_SPEED: the new speed; ALIGNMENT: unused.
  double value = 0.0;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

}  // namespace Halvern::Streamer
