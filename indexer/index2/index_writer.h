#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/channel/stream_writer.h"
#include "indexer/index_writer.h"
#include "indexer/output_file.h"
#include "media/index2/block.h"

namespace Halvern::Index2 {

// Writes the HVI2 index of one transport stream, and with header flag bit 0
// the frame file that holds the unchanged packets of every access point.
// Timing points and packets outside access points become NEW-NPT blocks at
// once; the blocks of an access point are held until its end mark and then
// written as one run (count and index filled in) whose first block is
// INTRA. Tables and stream headers are inlined, changed packets are inlined
// re-encoded, unchanged packets are referenced (in the input, or in the
// frame file).
//
// Both files are written under temporary names and take their own at
// `commit` (see IndexGen::OutputFile), so that an index is never found
// under its name before it is whole; a writer that goes without being
// committed leaves no file behind.
//
// A failure to write either file is logged once; from then on nothing more
// is written and `finish` (or `close`) reports it.
// Thread contract: the indexer's one thread.
class IndexWriter final : public IndexGen::IndexWriter {
public:
  // A run's count is 16 bits.
  static constexpr std::size_t MAX_RUN_BLOCKS = 65535;

  IndexWriter(std::uint32_t flags, std::uint32_t block_size);
  ~IndexWriter() override;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // Creates the index (and, with flag bit 0, the frame file at frame_path,
  // appended to or truncated) and writes the header. False, after an Error
  // line that names the file and why, when a file cannot be opened, the
  // frame path is missing or the block size cannot hold a block header and
  // data; the writer is then closed. An appended frame file is written
  // under its own name.
  bool open(const std::string& index_path, bool append_frames, const std::string& frame_path);
  // Writes the blocks of an access point whose end never came (the stream
  // ended inside it), then flushes and closes both files. False, after an
  // Error line, when anything could not be written. Nothing when closed.
  bool finish();
  // After a successful finish: gives the files their names, the frame file
  // first. False, after an Error line, when one cannot take its name.
  bool commit();
  // Removes what was written.
  void discard();
  // Removes an index of the same name made before, so that from here on
  // the name holds this index or none.
  void remove_previous() { index_output.remove_final(); }
  // finish, then commit; discard when either fails.
  bool close();
  bool is_open() const { return writer != nullptr; }
  // Blocks written since open, and of them the first blocks of access
  // points (INTRA), by which a reader seeks to a picture and plays tricks.
  std::uint64_t blocks_written() const { return written; }
  std::uint64_t access_points_written() const { return written_access_points; }

  void set_tables(const std::string& tables) override;
  void set_stream_headers(const std::string& pes) override;
  void add_packet(IndexGen::IndexPacket& packet) override;
  void add_timing_point(std::uint64_t offset, double npt) override {
    if (writer && npt != 0 && npt != last_npt) add_timing_block(offset, npt);
  }
  // Packets are re-encoded here, with counters of their own.
  bool reads_packet_bytes() const override { return false; }

private:
  void add_timing_block(std::uint64_t offset, double npt);
  // The next pending block of the run, its fields cleared; INTRA when it is
  // the first of an access point.
  Block& new_block(std::uint64_t offset);
  void set_block_npt(Block& block, const IndexGen::IndexPacket& packet);
  // One block for each block-size piece of the bytes; `first_flags` on the
  // first.
  void chunk(const std::string& bytes, const IndexGen::IndexPacket& packet, std::uint32_t first_flags);
  void renumber_stream_headers(std::uint32_t continuity);
  void add_reference(IndexGen::IndexPacket& packet);
  void add_inline(const IndexGen::IndexPacket& packet);
  void write_run();
  void write_block(const Block& block);
  void write_frames(const std::string& bytes);
  void fail(const std::string& what);

  const std::uint32_t flags;
  const std::uint32_t block_size;
  std::string index_path;
  std::string frame_path;
  IndexGen::OutputFile index_output;
  IndexGen::OutputFile frame_output;                      // with header flag bit 0
  std::unique_ptr<Torvex::Channel::StreamWriter> writer;  // on index_output; null while closed
  std::uint64_t frame_position = 0;                       // bytes in the frame file
  std::uint64_t written = 0;
  std::uint64_t written_access_points = 0;

  std::string tables;
  std::string stream_headers;  // whole 188-byte packets
  std::vector<Block> blocks;   // the pending run in [0, pending); later ones are kept for reuse
  std::size_t pending = 0;
  bool new_run = false;        // the next unchanged packet starts a new reference range
  bool intra_pending = false;  // the next block is an access point's first
  bool dropping = false;       // the pending run outgrew MAX_RUN_BLOCKS
  bool failed = false;
  double last_npt = 0;
  std::string encoded;  // scratch for re-encoded packets
};

}  // namespace Halvern::Index2
