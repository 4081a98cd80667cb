#pragma once

#include <cstdint>

// Conversions between seconds and the counts of the MPEG-2 system clocks.

namespace Torvex::MPEG {

// Time stamps (PTS, DTS) and the PCR base count 90 kHz ticks in 33 bits;
// the PCR adds a 9-bit extension that makes it a 27 MHz count.
constexpr double TIME_STAMP_RATE = 90000.0;
constexpr double PCR_RATE = 27000000.0;
constexpr std::uint64_t TIME_STAMP_MODULUS = std::uint64_t(1) << 33;
constexpr std::uint64_t PCR_MODULUS = TIME_STAMP_MODULUS * 300;

// The ticks of `rate` in `seconds` (at least 0), to the nearest tick and
// modulo `modulus`, as the clocks wrap. False for a value that is no time at all (infinite, NaN).
bool seconds_to_ticks(double seconds, double rate, std::uint64_t modulus, std::uint64_t& ticks);

// The 90 kHz count of a time stamp read as seconds (a PESPacket's), exactly.
std::uint64_t stamp_ticks(double seconds);

// A time stamp's five bytes, marker bits included, led by the 4-bit `prefix`.
void encode_time_stamp(std::uint64_t ticks, unsigned prefix, std::uint8_t* bytes);
// The 33-bit count of five time-stamp bytes; the marker bits are not checked.
std::uint64_t decode_time_stamp(const std::uint8_t* bytes);

}  // namespace Torvex::MPEG
