#pragma once

#include <cstdint>

namespace Halvern::Streamer {

// What every controller is told about a stream's life.
struct StreamNotification {
  enum class Type { STARTED, STOPPED, ENDED, FAILED };
  using enum Type;

  Type type = STARTED;
  std::uint64_t stream_id = 0;

  // The words under which front ends publish the types.
  static const char* type_name(Type kind);
};

}  // namespace Halvern::Streamer
