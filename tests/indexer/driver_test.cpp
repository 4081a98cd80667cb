#include "indexer/driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Halvern::IndexGen {
namespace {

// `packets` sync bytes 188 apart from `at`, in `size` zero bytes.
std::string sync_bytes(std::size_t size, std::size_t at, std::size_t packets) {
  std::string window(size, '\0');
  for (std::size_t k = 0; k < packets && at + k * 188 < size; ++k) window[at + k * 188] = 0x47;
  return window;
}

// The stream starts where ten sync bytes lie 188 apart, below byte 185932
// of the 188000 looked at; the tenth packet's sync byte is enough.
TEST(Driver, StreamStart) {
  struct Case {
    const char* what;
    std::string window;
    std::ptrdiff_t start;
  } cases[] = {
      {"at the first byte", sync_bytes(188000, 0, 10), 0},
      {"at the last position searched", sync_bytes(188000, 185931, 10), 185931},
      {"past it", sync_bytes(188000, 185932, 10), -1},
      {"nine packets and the tenth's sync byte", sync_bytes(1693, 0, 10), 0},
      {"nine packets", sync_bytes(1692, 0, 10), -1},
      {"nine sync bytes in a row", sync_bytes(188000, 500, 9), -1},
      {"the first of two candidates", sync_bytes(188000, 3, 10) + "", 3},
      {"nothing", "", -1},
  };
  // Sync bytes 188 apart from 7 on too: the earlier start is taken.
  for (std::size_t k = 0; k < 10; ++k) cases[6].window[7 + k * 188] = 0x47;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Driver::find_stream_start(reinterpret_cast<const std::uint8_t*>(c.window.data()), c.window.size()),
              c.start);
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
