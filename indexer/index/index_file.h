#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/channel/stream_writer.h"
#include "indexer/output_file.h"

namespace Halvern::Index {

// Where one access point (or timing point) lies in the input and when it
// plays; the position of its block once that is written.
struct IndexEntry {
  std::uint64_t input_offset = 0;
  double npt = 0;                    // seconds
  std::uint64_t block_position = 0;  // file position of the block; 0 until written
};

// The open file of an HVI index: a header and fixed-size offset index, then
// one 4096-aligned block per access point. Each block holds the frame and
// lists the lengths of up to `links` frames after and before it, so a block
// is written only once `links` more frames have arrived (or at the end);
// the header and offset index are written last, into the space reserved for
// them at the start.
//
// All integers are big-endian. Header: "HVIF", the first block's position
// D, version 1, the block count, the precision and the number of offset-
// index entries n = input size / precision; then n entries {block position
// / 4096, NPT in ms, input offset} for input offsets 0, precision, 2 x
// precision ..., zeros up to D. Block: "MTSQ", frame length, NPT in ms,
// input offset, following count F, preceding count B, F then B frame
// lengths (nearest first), zeros to 4096, the frame, zeros to 4096.
//
// The file is written under a temporary name and takes its own at `commit`
// (see IndexGen::OutputFile); one that is not committed is removed.
// A write that fails is logged once and makes `close` report failure.
// Thread contract: the indexer's one thread.
class IndexFile {
public:
  static constexpr std::uint32_t ALIGNMENT = 4096;
  static constexpr std::uint32_t VERSION = 1;
  static constexpr std::size_t HEADER_SIZE = 24;
  static constexpr std::size_t ENTRY_SIZE = 16;

  // Creates the file; an Error line when it cannot, and
  // is_open() is then false (errno tells why).
  explicit IndexFile(const std::string& path);
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  bool is_open() const { return writer != nullptr; }

  // Reserves the header and offset index for an input of that size. False,
  // with an Error line and nothing written, when they would not fit the
  // format's 32-bit fields.
  bool create_placeholder(std::uint64_t input_size);
  // The input's size as it turned out; the offset index keeps to the
  // entries reserved.
  void set_input_size(std::uint64_t size);
  void add_entry(std::uint64_t input_offset, double npt);
  // Queues a finished frame and writes the block that has enough frames
  // after it now.
  void add_frame(std::string frame);
  // Writes the blocks of every queued frame that has none.
  void flush_blocks();
  // Fills in the header and the offset index.
  void write_index();
  // Flushes and closes the file; false when anything could not be written.
  bool close();
  // After close: gives the file its name; false, logged, when it cannot.
  bool commit();
  // Removes the file written so far, or an index of its name made before.
  void discard() { output.discard(); }
  void remove_previous() { output.remove_final(); }

  std::uint32_t blocks() const { return blocks_written; }
  const std::vector<IndexEntry>& index_entries() const { return entries; }
  // The position of the first block, D.
  std::uint64_t data_start() const { return first_block; }

  std::uint32_t links = 16;
  std::uint32_t precision = 65536;

private:
  void write_block(bool final);
  // The offset-index entry at that input offset, moving `j` forward.
  void write_index_entry(Torvex::Channel::Writer& out, std::uint64_t target, std::size_t& j, std::uint64_t& next);
  void fail(const std::string& what);

  std::string name;
  IndexGen::OutputFile output;
  std::unique_ptr<Torvex::Channel::StreamWriter> writer;  // null when the file did not open
  std::uint64_t input_size = 0;
  std::uint64_t entry_count = 0;  // n
  std::uint64_t reserved_entries = 0;
  std::uint64_t first_block = 0;   // D
  std::deque<std::string> frames;  // the newest 2 x links + 1 at most
  std::uint32_t blocks_written = 0;
  std::uint32_t pending = 0;  // queued frames without a block
  std::uint64_t last_block_position = 0;
  std::vector<IndexEntry> entries;
  bool failed = false;
};

}  // namespace Halvern::Index
