// The HVI2 index reader on an index file of the input's bytes: the rate,
// blocks by position, the last block, NPT lookups with and without
// access-point alignment, and the access points at an interval.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "media/index2/block.h"
#include "media/index2/reader.h"
#include "support/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Fuzz::write_scratch("index.hvi2", Fuzz::bytes_of(data, size));
  Halvern::Index2::Reader reader(path);
  if (!reader.is_valid()) return 0;
  reader.get_flags();
  reader.get_bitrate();
  Halvern::Index2::Block block;
  for (int i = 0; i < 8 && reader.read_block(0, block); ++i) {
  }
  std::uint64_t last = 0;
  reader.read_last_block(block, last);
  for (std::uint64_t position : {std::uint64_t{1}, std::uint64_t{64}, last, last + 1, ~std::uint64_t{0}})
    reader.read_block(position, block);
  for (double wanted : {0.0, 0.5, 3.0, 1e9, -1.0}) {
    for (bool intra : {false, true}) {
      double npt = wanted;
      std::uint64_t offset = 0;
      std::uint64_t position = 0;
      reader.find_npt(npt, intra, offset, position);
    }
  }
  std::vector<std::pair<double, std::uint64_t>> points;
  reader.get_intra_points(1.0, points);
  return 0;
}
