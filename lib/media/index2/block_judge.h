#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/index2/block.h"
#include "media/index2/said_once.h"

namespace Halvern::Index2 {

// Judges each block of an index as it is read against what tsindexer can
// have written there, so that no number of a damaged index reaches the
// arithmetic of its readers: an NPT that the stream's clock can have
// reached by the block's offset, a run position inside its run, an offset
// inside the TS file and a reference inside the file it names, and runs,
// offsets and NPTs in the order the indexer writes them.
//
// That order: the blocks of a run follow one another whole, index 0 to
// count - 1, offsets and NPTs never falling. A timing point (count 0) lies
// at or after every block before it. A run goes back only behind the timing
// points just before it, which the indexer wrote while it collected the run
// and so measured inside it: its first block lies at or after every block
// before those. NPTs may repeat, as two timing points whose times differ by
// less than a millisecond do. Between two blocks the NPT moves on no
// further than the clock can over the bytes between them.
//
// Pairs of neighbours are judged in either direction of reading; reading on
// forwards, each block is also judged against all read since the last jump.
// The first bad block is named in an Error line, with the index file and the
// block's number and byte, and from then on every block is refused: a reader
// takes nothing of an index past a block it cannot trust. A bad block is
// named once for each version of the index file (SaidOnce), whichever reader
// meets it first, however often the file is read: the version its bytes
// were read from, which a reader holding them may meet after the file has
// been written again.
//
// Thread: the one that reads the index.
class BlockJudge {
public:
  // Descriptors of the files the index's offsets point into, the caller's;
  // -1 leaves that bound unjudged. A size is read again when a block lies
  // past it, so that a file still being written may have grown.
  struct Files {
    int stream = -1;      // the TS file
    int referenced = -1;  // the file references name: the frame file or the TS file
    bool frames = false;  // references name the frame file
  };

  BlockJudge(std::string index_path, std::uint32_t block_size, Files files);

  // Whether `block`, read at index-file `position` from the version of the
  // index `read_from`, can stand there. A bad block of a version not known
  // is named every time.
  bool judge(const Block& block, std::uint64_t position, const std::optional<FileVersion>& read_from = std::nullopt);
  bool refused() const { return bad; }

private:
  struct Seen {
    std::uint64_t position = 0;
    std::uint64_t offset = 0;
    double npt = 0.0;
    std::uint16_t count = 0;
    std::uint16_t index = 0;
  };
  // How far the blocks reached, and by which block's offset and NPT.
  struct Reach {
    std::uint64_t offset = 0;
    std::uint64_t offset_position = 0;
    double npt = 0.0;
    std::uint64_t npt_position = 0;
    void add(const Seen& seen);
  };

  // What is wrong with the block, "" when nothing.
  std::string fault(const Block& block, const Seen& seen) const;
  // Whether `later` can follow `earlier` in the file; the judged block is
  // the one read last.
  std::string out_of_order(const Seen& earlier, const Seen& later, bool judging_later) const;
  std::string below(const Seen& seen, const Reach& reach) const;
  // Whether [offset, offset + length) lies inside the file, its size read
  // again when it seems not to.
  bool inside(std::uint64_t offset, std::uint64_t length, int fd, std::uint64_t& size) const;
  std::uint64_t number(std::uint64_t position) const { return position / block_size; }

  std::string index_path;
  std::uint32_t block_size;
  Files files;
  mutable std::uint64_t stream_size = 0;
  mutable std::uint64_t referenced_size = 0;
  bool bad = false;
  std::optional<Seen> last;  // the block judged last
  // Reading forwards since the last jump: how far every block reached, and
  // how far those before the latest timing points did.
  bool forwards = false;
  Reach reached;
  Reach settled;
};

}  // namespace Halvern::Index2
