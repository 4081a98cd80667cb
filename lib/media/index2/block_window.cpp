/*
 * Keeps a budget of data-room units, set at construction from a count of default-size blocks,
 * which each pass() draws down.
 */
#include "media/index2/block_window.h"

#include <algorithm>
#include <limits>

namespace Halvern::Index2 {

// A share of at least 1 makes every block cost something, and the product saturates instead of
// wrapping.
BlockWindow::BlockWindow(std::uint32_t block_size, std::uint64_t blocks)
    : share(std::clamp<std::uint64_t>(block_size > Block::HEADER_SIZE ? block_size - Block::HEADER_SIZE : 1, 1,
                                      DEFAULT_ROOM)),
      left(blocks > std::numeric_limits<std::uint64_t>::max() / DEFAULT_ROOM ? std::numeric_limits<std::uint64_t>::max()
                                                                             : blocks * DEFAULT_ROOM) {}

bool BlockWindow::pass(const Block& block) {
  ++walked;
  const std::uint64_t cost = block.data.empty() ? DEFAULT_ROOM : share;
  left -= std::min(left, cost);
  // The block that empties the budget already gets false: with 16 full-cost blocks, the sixteenth.
  return left > 0;
}

}  // namespace Halvern::Index2
