#include "indexer/parser.h"

#include <algorithm>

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

using ZeroPairScan = std::size_t (*)(const std::uint8_t*, std::size_t, std::size_t);

const ZeroPairScan zero_pair_scan = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? zero_pair_avx2 : zero_pair_sse2;
}();

#else

const auto zero_pair_scan = zero_pair_bytes;

#endif

}  // namespace

std::size_t next_zero_pair(const std::uint8_t* bytes, std::size_t size, std::size_t from) {
  return zero_pair_scan(bytes, size, from);
}

void Parser::mark(IndexPacket& packet, std::int32_t offset, MarkType type) {
  const auto size = static_cast<std::int64_t>(packet.packet.data.size());
  std::int64_t at = offset;
  if (at < 0) at = std::max<std::int64_t>(at + size, 0);
  if (at > size) at = std::max<std::int64_t>(size - 1, 0);
  packet.marks.push_back({static_cast<std::int32_t>(at), type});
}

std::size_t Parser::stream_start(const IndexPacket& packet) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(packet.pes_header_length, packet.packet.data.size()));
}

Parser::Position Parser::locate(IndexPacket& current, std::size_t i, std::size_t back) const {
  const std::size_t start = stream_start(current);
  if (i >= start + back) return {&current, static_cast<std::int32_t>(i - back)};
  if (!previous) return {};
  return {previous, static_cast<std::int32_t>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(back) -
                                              static_cast<std::int64_t>(start))};
}

}  // namespace Halvern::IndexGen
