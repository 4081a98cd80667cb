#pragma once

namespace Halvern::Streamer {

// A control request posted by `Stream::play` and applied by the main thread.
struct StreamEvent {
  enum class Type { ALIGNMENT, SEEK, SET_END, CHANGE_SPEED };
  using enum Type;

  Type type = ALIGNMENT;
  // SEEK and SET_END: a playlist NPT (SET_END negative = no end);
  // CHANGE_SPEED: the new speed; ALIGNMENT: unused.
  double value = 0.0;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

}  // namespace Halvern::Streamer
