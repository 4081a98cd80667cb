#pragma once

#include <cstdint>

namespace Halvern::Streamer {

// What every controller is told about a stream's life.
struct StreamNotification {
  static constexpr int STARTED = 0;
  static constexpr int STOPPED = 1;
  static constexpr int ENDED = 2;
  static constexpr int FAILED = 3;

  int type = STARTED;
  std::uint64_t stream_id = 0;

  // The words under which front ends publish the types; "" for others.
  static const char* type_name(int type);
};

}  // namespace Halvern::Streamer
