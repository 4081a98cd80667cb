#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/index2/block.h"
#include "media/index2/block_judge.h"
#include "media/index2/said_once.h"

namespace Torvex::Channel {
class Error;
}

namespace Halvern::Index2 {

// Answers questions about one HVI2 index file: bit rate, blocks by position
// and where an NPT lies. Short-lived: made for one question and dropped.
// Blocks are parsed from a stretch of the file held in memory, read in one
// call, so a lookup that walks many blocks costs a read per stretch, not
// per block. Each block read is judged (BlockJudge), against the files
// given; once one is found bad, no block reads and no lookup succeeds. What
// it finds wrong with the file's content (no HVI2 header, a block that
// cannot be parsed, no blocks, an untimed last block, a bad block) is said
// once for each version of the file, by whichever reader meets it first
// (SaidOnce); a lookup that fails is said each time.
// Thread: the one that made it; it holds its own descriptor and stretch.
class Reader {
public:
  // Blocks an access-point search reads at most, in either direction. An
  // index without access points nearby would otherwise be read to its end
  // by every aligned lookup; past the limit the lookup keeps the position
  // it found without alignment.
  static constexpr std::uint64_t SCAN_LIMIT = 8192;

  // What SaidOnce knows a block that cannot be parsed by, whichever reader
  // of the index meets it.
  static constexpr const char* UNPARSABLE_BLOCK = "unparsable block";

  explicit Reader(const std::string& path, std::uint64_t scan_limit = SCAN_LIMIT, BlockJudge::Files files = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool is_valid() const { return fd >= 0; }
  // A block read was one the indexer cannot have written (named in an Error).
  bool found_bad_block() const { return judge && judge->refused(); }
  std::uint32_t get_flags() const { return flags; }
  std::uint32_t get_block_size() const { return block_size; }

  // Position 0 means the block after the last one read.
  bool read_block(std::uint64_t position, Block& block);
  bool read_last_block(Block& block, std::uint64_t& position);
  int get_bitrate();
  // On entry npt is the NPT wanted; on success it holds the NPT found, offset
  // the TS-file offset to read from and position the index block's position.
  bool find_npt(double& npt, bool intra, std::uint64_t& offset, std::uint64_t& position);
  bool get_intra_points(double interval, std::vector<std::pair<double, std::uint64_t>>& points);

private:
  // Whether a fault of the file's content, read from version `read_from`,
  // is said now: once a version of the file (SaidOnce).
  bool said_first(const std::string& fault, const std::optional<FileVersion>& read_from) const;
  void corrupt(const Torvex::Channel::Error& e) const;
  std::uint64_t align(std::uint64_t position) const;
  bool search(double& npt, bool intra, std::uint64_t& offset, std::uint64_t& position);
  // Reads the block at position (not rounded) and makes the block after it
  // the next; a backward reader keeps the bytes before position at hand.
  bool read_at(std::uint64_t position, Block& block, bool backwards);
  // The bytes held from position on, up to one block, after loading the
  // stretch that holds them when need be; fewer than a block at the end of
  // the file. Throws Torvex::Channel::Error when the file cannot be read.
  std::uint64_t fetch(std::uint64_t position, bool backwards, const std::uint8_t*& bytes);
  // Reads up to 16 blocks after the current one; the first with NEW-NPT ends
  // the search with 1, the end of the file with 0, 16 blocks without with -1.
  int next_new_npt(Block& found, std::uint64_t& found_position, std::uint64_t from);
  // The last NEW-NPT block not above the target, between `low` (a block
  // not above it) and `high` (from where the first NEW-NPT block is above
  // it, or none is), by halving the stretch between: into `found`, its
  // position into `low`.
  bool halve(double target, std::uint64_t& low, std::uint64_t high, Block& found);
  // Moves position, npt and offset to the first block of the access point
  // whose run the block at `position` belongs to; false, moving nothing,
  // when it belongs to none. A lookup with no access point after the block
  // it found starts at the one that block is part of: a run takes a block
  // or two of the default size and hundreds of the smallest, and which of
  // them a lookup lands on depends on the size.
  bool own_access_point(std::uint64_t& position, double& npt, std::uint64_t& offset);
  bool snap_to_access_point(double target, std::uint32_t candidate_flags, double& npt, std::uint64_t& offset,
                            std::uint64_t& position);

  std::string path;
  int fd = -1;
  std::uint32_t flags = 0;
  std::uint32_t block_size = Header::DEFAULT_BLOCK_SIZE;
  std::uint64_t scan_limit;
  std::optional<BlockJudge> judge;    // with the header
  std::uint64_t next_position = 0;    // of the block after the one read last
  std::vector<std::uint8_t> stretch;  // bytes of the file from stretch_start on
  std::uint64_t stretch_start = 0;
  std::optional<FileVersion> stretch_version;  // of the file the stretch was read from; none when unknown
};

}  // namespace Halvern::Index2
