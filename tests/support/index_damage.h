#pragma once

// One block of an HVI2 index damaged, for the tests of what sorvend does
// with a block the indexer cannot have written: its offset or its NPT
// changed, at the first block, a timing point in the middle or the last
// block.

#include <cstdint>
#include <limits>
#include <string>

namespace TestSupport {

enum class IndexDamage {
  OFFSET_PAST_ANY_FILE,  // 2^64 - 1
  OFFSET_PAST_THE_FILE,  // a packet past its end
  OFFSET_OUT_OF_ORDER,   // before the block before it (the first: after the one after it)
  NPT_LARGEST,           // the largest an index holds, far past what its clock reaches at that offset
  NPT_OUT_OF_ORDER,      // running back from the block before (the first: ahead of the one after)
};

enum class DamagedBlock { FIRST, MIDDLE, LAST };

struct DamagedIndex {
  std::string bytes;
  std::uint64_t block_size = 0;
  std::uint64_t block = 0;  // the changed block's number, the first being 1
  // The block a reader finds bad: the changed one, or, when that is the
  // first and only out of step with the second, the second.
  std::uint64_t named = 0;
  std::uint64_t blocks = 0;  // in the index
};

namespace IndexBytes {

inline std::uint64_t get(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i)
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

inline void put(std::string& bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = width - 1; i >= 0; --i, value >>= 8)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
}

}  // namespace IndexBytes

// `index` (whole blocks, the header first) with one block damaged; the TS
// file it was made of holds `file_size` bytes.
inline DamagedIndex damage_index(const std::string& index, std::uint64_t file_size, IndexDamage damage,
                                 DamagedBlock where) {
  using IndexBytes::get;
  using IndexBytes::put;
  DamagedIndex out;
  out.bytes = index;
  out.block_size = get(index, 12, 4);
  const std::uint64_t bs = out.block_size;
  out.blocks = index.size() / bs - 1;
  const auto offset_at = [&](std::uint64_t k) { return k * bs; };
  const auto npt_at = [&](std::uint64_t k) { return k * bs + 8; };
  const auto count_of = [&](std::uint64_t k) { return get(index, k * bs + 16, 2); };
  switch (where) {
    case DamagedBlock::FIRST: out.block = 1; break;
    case DamagedBlock::LAST: out.block = out.blocks; break;
    case DamagedBlock::MIDDLE:
      // A timing point, as the one an offset of 2^64 - 1 took a server down at.
      for (out.block = out.blocks / 2; out.block < out.blocks && count_of(out.block) != 0; ++out.block) {
      }
      break;
  }
  const std::uint64_t k = out.block;
  const bool first = k == 1;
  out.named = k;
  switch (damage) {
    case IndexDamage::OFFSET_PAST_ANY_FILE:
      put(out.bytes, offset_at(k), 8, std::numeric_limits<std::uint64_t>::max());
      break;
    case IndexDamage::OFFSET_PAST_THE_FILE: put(out.bytes, offset_at(k), 8, file_size + 188); break;
    case IndexDamage::OFFSET_OUT_OF_ORDER:
      put(out.bytes, offset_at(k), 8,
          first ? get(index, offset_at(2), 8) + 188 : get(index, offset_at(k - 1), 8) - 188);
      if (first) out.named = 2;
      break;
    case IndexDamage::NPT_LARGEST: put(out.bytes, npt_at(k), 4, 0xffffffff); break;
    case IndexDamage::NPT_OUT_OF_ORDER:
      put(out.bytes, npt_at(k), 4, first ? get(index, npt_at(2), 4) + 1000 : get(index, npt_at(k - 1), 4) - 1);
      if (first) out.named = 2;
      break;
  }
  return out;
}

// Whether a log line names the damaged index's bad block, for the TS file
// at `path` with its index beside it: by the block's number and byte, or,
// for a first or last block past the file's end, as another file's index.
inline bool names_damaged_block(const std::string& line, const std::string& path, const DamagedIndex& damaged) {
  const std::string index = path + ".hvi2";
  if (line.find("Index file " + index + " block " + std::to_string(damaged.named) + " (byte " +
                std::to_string(damaged.named * damaged.block_size) + "): ") != std::string::npos)
    return true;
  const char* which = damaged.named == 1 ? "first" : damaged.named == damaged.blocks ? "last" : nullptr;
  return which && line.find("Index file " + index + " does not fit " + path + ": its " + which +
                            " block is at offset ") != std::string::npos;
}

}  // namespace TestSupport
