#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "indexer/index/index_file.h"
#include "indexer/index_writer.h"

namespace Halvern::Index {

// Writes the version-1 HVI index (see IndexFile for the layout): every
// access point becomes one self-contained frame of 188-byte packets (the
// captured tables, the stream-header PES, then its re-encoded packets) in a
// block of its own, and the offset index maps each `precision` bytes of the
// input to the access point in effect there. Timing points (-S) only add
// entries to that map.
//
// An access point whose end mark never came is still written: when the
// next one starts, or at `complete`.
// Thread contract: the indexer's one thread.
class IndexWriter : public IndexGen::IndexWriter {
public:
  // `input_size` is the input's size in bytes (0 when unknown: standard
  // input), which sizes the offset index.
  IndexWriter(std::uint32_t links, std::uint32_t precision, std::uint64_t input_size);
  ~IndexWriter() override;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // Completes an index already open, then creates the file and reserves
  // its header and offset index. False, logged with the file's name and
  // why, when the file cannot be created or the offset index would not fit
  // the format.
  bool open(const std::string& index_path);
  // Writes the remaining blocks, the header and the offset index, and
  // closes the file, which keeps its temporary name (see IndexFile). False
  // when anything could not be written (logged). True when no index is
  // open.
  bool finish();
  // After finish: gives the index its name. False, logged, when it cannot.
  bool commit();
  // Removes the index written so far.
  void discard();
  // Removes an index of the same name made before.
  void remove_previous();
  // finish, then commit; discard when either fails.
  bool complete();
  // The size of the file the offsets point into, when it is known only at
  // the end (an encrypted copy): the closing entry and the offset index
  // take it, the index within the space reserved at `open`.
  void set_input_size(std::uint64_t size);

  void set_tables(const std::string& tables) override;
  void set_stream_headers(const std::string& pes) override;
  void add_packet(IndexGen::IndexPacket& packet) override;
  void add_timing_point(std::uint64_t offset, double npt) override;

private:
  void end_frame();

  std::unique_ptr<IndexFile> file;  // null when no index is open
  bool finished = false;            // the file is closed, to be committed
  bool finished_whole = false;
  std::string frame;  // the access point being assembled
  bool in_frame = false;
  std::string tables;
  std::string stream_headers;
  const std::uint32_t links;
  const std::uint32_t precision;
  std::uint64_t input_size;
  double last_npt = 0;
};

}  // namespace Halvern::Index
