#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace Halvern::IndexGen {

// The position of the first of two zero bytes in a row in bytes[from, size)
// (or of a zero byte that ends them), or `size`. A start code begins with
// two zero bytes, so a scanner with no zero byte pending passes over the
// bytes before them at once: a lone zero byte followed by another byte
// leaves it with none pending again. Thirty-two bytes at a time where the
// processor has AVX2, else sixteen with SSE2 on x86-64, else one by one;
// the choice is made once, when the program starts.
// Thread contract: any thread.
std::size_t next_zero_pair(const std::uint8_t* bytes, std::size_t size, std::size_t from);

// One way of making that scan, so that each can be tried on the same bytes.
struct ZeroPairScan {
  using Function = std::size_t (*)(const std::uint8_t* bytes, std::size_t size, std::size_t from);

  const char* name;
  Function scan;
  bool usable;  // the processor this runs on has its instructions
};

// Every way built for this architecture, the plainest first.
std::span<const ZeroPairScan> zero_pair_scans();

// The one next_zero_pair uses: the last usable one.
const ZeroPairScan& chosen_zero_pair_scan();

}  // namespace Halvern::IndexGen
