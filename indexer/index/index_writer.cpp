/*
 * Assembles the packets of each access point into one frame and hands it to the index file, with
 * an entry for its offset and time. A frame opens at a start packet with the tables and headers
 * known by then, and closes at an end mark, at the next start or in `finish`. `finish` and
 * `commit` are separate steps, and whatever is not committed is discarded on destruction.
 */
#include "indexer/index/index_writer.h"

namespace Halvern::Index {

IndexWriter::IndexWriter(std::uint32_t links_, std::uint32_t precision_, std::uint64_t input_size_)
    : links(links_), precision(precision_), input_size(input_size_) {}

IndexWriter::~IndexWriter() { discard(); }

bool IndexWriter::open(const std::string& index_path) {
  if (file) complete();
  auto created = std::make_unique<IndexFile>(index_path);
  if (!created->is_open()) return false;
  // Both must be set before the placeholder, whose size depends on the precision. `file` is taken
  // over only once all has succeeded, so a failed `open` leaves none.
  created->links = links;
  created->precision = precision;
  if (!created->create_placeholder(input_size)) return false;
  file = std::move(created);
  finished = finished_whole = false;
  frame.clear();
  in_frame = false;
  last_npt = 0;
  return true;
}

bool IndexWriter::finish() {
  if (!file) return true;
  if (finished) return finished_whole;
  finished = true;
  end_frame();
  // The closing entry marks the end of the input and has to come last. The flush must precede the
  // index, which stores the block positions.
  file->add_entry(input_size, last_npt);
  file->flush_blocks();
  file->write_index();
  finished_whole = file->close();
  return finished_whole;
}

bool IndexWriter::commit() {
  if (!file) return true;
  if (!finished_whole || !file->commit()) return false;
  file.reset();
  return true;
}

void IndexWriter::discard() {
  if (file) file->discard();
  file.reset();
}

void IndexWriter::remove_previous() {
  if (file) file->remove_previous();
}

bool IndexWriter::complete() {
  if (!file) return true;
  if (finish() && commit()) return true;
  discard();
  return false;
}

void IndexWriter::set_input_size(std::uint64_t size) {
  input_size = size;
  if (file) file->set_input_size(size);
}

void IndexWriter::set_tables(const std::string& tables_) { tables = tables_; }

void IndexWriter::set_stream_headers(const std::string& pes) { stream_headers = pes; }

void IndexWriter::add_packet(IndexGen::IndexPacket& packet) {
  if (!file) return;
  // An NPT of 0 means the packet has none, so the last one known stays in force.
  if (packet.npt != 0) last_npt = packet.npt;
  if (packet.state != IndexGen::PacketState::FRAME) return;
  if (packet.frame_start) {
    // An access point whose end mark was lost ends where the next starts,
    // so that every entry keeps its own block.
    end_frame();
    file->add_entry(packet.packet.offset, last_npt);
    frame = tables + stream_headers;
    in_frame = true;
  }
  if (!in_frame) return;
  frame += packet.ts_bytes;
  if (packet.last_mark_is_end()) end_frame();
}

void IndexWriter::add_timing_point(std::uint64_t offset, double npt) {
  if (!file) return;
  file->add_entry(offset, npt);
  last_npt = npt;
}

void IndexWriter::end_frame() {
  if (!in_frame) return;
  in_frame = false;
  file->add_frame(std::move(frame));
  // A moved-from string has unspecified contents.
  frame.clear();
}

}  // namespace Halvern::Index
