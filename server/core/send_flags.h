#pragma once

#include <cstdint>

namespace Halvern::Streamer {

// What a stream tells its output's filters and its output about one send
// unit; a set of bits.
enum class SendFlags : std::uint32_t {
  NONE = 0,
  TRICK_PLAY = 1,     // sent at a speed other than 1
  END_OF_STREAM = 2,  // the stream's final, empty unit
  SHORT_ALLOWED = 4,  // the unit may be shorter than the packet size
};

constexpr SendFlags operator|(SendFlags a, SendFlags b) {
  return static_cast<SendFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr SendFlags operator&(SendFlags a, SendFlags b) {
  return static_cast<SendFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

constexpr SendFlags& operator|=(SendFlags& a, SendFlags b) { return a = a | b; }

// Whether any bit of `wanted` is set in `flags`.
constexpr bool has(SendFlags flags, SendFlags wanted) { return (flags & wanted) != SendFlags::NONE; }

}  // namespace Halvern::Streamer
