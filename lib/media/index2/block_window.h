#pragma once

#include <cstdint>

#include "media/index2/block.h"

namespace Halvern::Index2 {

// How far a walk over an index's blocks may go before it gives up, counted
// as blocks of the default size: a bound then means as much of an index
// whatever the block size it was written with. A block with inline data
// counts only the share of a default block's data room that its own room
// is (so an index of 37-byte blocks, one inline byte each, takes some 220
// of them for what one 256-byte block holds); blocks without inline data
// (timing points, reference ranges) are as many at any block size and
// count one each. An index of 256-byte blocks or larger counts every block
// as one.
// Thread: the walker's.
class BlockWindow {
public:
  // A window of `blocks` default-size blocks over an index of `block_size`.
  BlockWindow(std::uint32_t block_size, std::uint64_t blocks);

  // Counts the block walked over; false once the blocks counted fill the
  // window.
  bool pass(const Block& block);
  // Blocks walked over, as they are.
  std::uint64_t passed() const { return walked; }

  // Data room of a default-size block.
  static constexpr std::uint64_t DEFAULT_ROOM = Header::DEFAULT_BLOCK_SIZE - Block::HEADER_SIZE;

private:
  std::uint64_t share;  // of DEFAULT_ROOM that a block with inline data counts
  std::uint64_t left;   // in DEFAULT_ROOM units of a default block
  std::uint64_t walked = 0;
};

}  // namespace Halvern::Index2
