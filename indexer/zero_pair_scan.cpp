#include "indexer/zero_pair_scan.h"

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace Halvern::IndexGen {

namespace {

std::size_t zero_pair_bytes(const std::uint8_t* bytes, std::size_t size, std::size_t from) {
  for (; from < size; ++from)
    if (bytes[from] == 0 && (from + 1 == size || bytes[from + 1] == 0)) return from;
  return size;
}

#ifdef __x86_64__

// SSE2 is part of every x86-64 processor.
std::size_t zero_pair_sse2(const std::uint8_t* bytes, std::size_t size, std::size_t from) {
  if (from >= size || size < 17) return zero_pair_bytes(bytes, size, from);
  const auto pairs_at = [bytes](std::size_t at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(here, next), _mm_setzero_si128())));
  };
  for (; from + 17 <= size; from += 16)
    if (const unsigned pairs = pairs_at(from)) return from + static_cast<std::size_t>(__builtin_ctz(pairs));
  // The last pairs, from a window that ends with the bytes, less those
  // before `from`; then a zero byte that ends them.
  const std::size_t last = size - 17;
  if (const unsigned pairs = pairs_at(last) & (~0u << (from - last)))
    return last + static_cast<std::size_t>(__builtin_ctz(pairs));
  return bytes[size - 1] == 0 ? size - 1 : size;
}

// Compiled for AVX2 alone, so that the rest of the program runs on any
// x86-64 processor; called only where the processor has it.
__attribute__((target("avx2"))) std::size_t zero_pair_avx2(const std::uint8_t* bytes, std::size_t size,
                                                           std::size_t from) {
  for (; from + 33 <= size; from += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + from));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + from + 1));
    const auto pairs = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(here, next), _mm256_setzero_si256())));
    if (pairs) return from + static_cast<std::size_t>(__builtin_ctz(pairs));
  }
  if (from >= size || size < 33) return zero_pair_sse2(bytes, size, from);
  // As in zero_pair_sse2: one window that ends with the bytes.
  const std::size_t last = size - 33;
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + last));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + last + 1));
  const auto pairs = static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(here, next), _mm256_setzero_si256())));
  // from - last is 1 to 32; a shift by 32 would be undefined.
  const unsigned later = from - last < 32 ? pairs & (~0u << (from - last)) : 0;
  if (later) return last + static_cast<std::size_t>(__builtin_ctz(later));
  return bytes[size - 1] == 0 ? size - 1 : size;
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#endif

// Chosen once, before main; nothing scans before then.
const ZeroPairScan::Function chosen_scan = chosen_zero_pair_scan().scan;

}  // namespace

std::size_t next_zero_pair(const std::uint8_t* bytes, std::size_t size, std::size_t from) {
  return chosen_scan(bytes, size, from);
}

std::span<const ZeroPairScan> zero_pair_scans() {
  static const ZeroPairScan scans[] = {
      {"bytes", zero_pair_bytes, true},
#ifdef __x86_64__
      {"SSE2", zero_pair_sse2, true},
      {"AVX2", zero_pair_avx2, has_avx2()},
#endif
  };
  return scans;
}

const ZeroPairScan& chosen_zero_pair_scan() {
  const std::span<const ZeroPairScan> scans = zero_pair_scans();
  const ZeroPairScan* chosen = &scans[0];
  for (const ZeroPairScan& s : scans)
    if (s.usable) chosen = &s;
  return *chosen;
}

}  // namespace Halvern::IndexGen
