/*
 * Turns packets into runs of index blocks, one run per access point. A run opens with the tables
 * and stream headers; a modified packet is then stored inline in re-encoded form, while an
 * unmodified one only extends a reference range into the input or, when the flag asks for it, the
 * frame file. Blocks are held in `blocks` until the run ends, as each records the run's length.
 * `new_run` tells that the last block has no reference range open yet. Both files share one
 * `failed` flag, and `close` finishes them before it commits them.
 */
#include "indexer/index2/index_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/channel/error.h"
#include "foundation/file/path.h"
#include "foundation/log/stream.h"
#include "indexer/packetise.h"
#include "media/index2/header.h"

namespace Halvern::Index2 {

namespace {

constexpr std::uint32_t TS_SIZE = 188;

}  // namespace

IndexWriter::IndexWriter(std::uint32_t flags_, std::uint32_t block_size_) : flags(flags_), block_size(block_size_) {}

IndexWriter::~IndexWriter() { discard(); }

bool IndexWriter::open(const std::string& index_path_, bool append_frames, const std::string& frame_path_) {
  if (writer) close();
  // `chunk` cuts data into pieces of `block_size` less the header: a difference of 0 would keep
  // its loop from ending, and a negative one would wrap.
  if (block_size <= Block::HEADER_SIZE) {
    Torvex::Log::Error() << "Index block size " << block_size << " leaves no room for data: at least "
                         << Block::HEADER_SIZE + 1 << " bytes are needed" << std::endl;
    return false;
  }
  index_path = index_path_;
  frame_path = frame_path_;
  if ((flags & Header::FLAG_FRAME_FILE) && frame_path.empty()) {
    Torvex::Log::Error() << "Can't open output file: " << index_path << ": index flag 1 needs a frame file (-Ix or -IX)"
                         << std::endl;
    return false;
  }
  if (!index_output.create(index_path)) {
    Torvex::Log::Error() << "Can't open output file: " << index_path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  if (flags & Header::FLAG_FRAME_FILE) {
    // References count from the start of the frame file, so when appending they begin at its
    // present length.
    frame_position = append_frames ? Torvex::File::Path(frame_path).length() : 0;
    if (!frame_output.create(frame_path, append_frames)) {
      Torvex::Log::Error() << "Can't open output file: " << frame_path << ": " << std::strerror(errno) << std::endl;
      index_output.discard();
      return false;
    }
  }
  writer = std::make_unique<Torvex::Channel::StreamWriter>(index_output.stream);
  tables.clear();
  stream_headers.clear();
  pending = 0;
  new_run = intra_pending = dropping = failed = false;
  last_npt = 0;
  written = written_access_points = 0;
  Header header;
  header.flags = flags;
  header.block_size = block_size;
  try {
    header.write(*writer);
  } catch (const Torvex::Channel::Error& e) {
    // `open` still returns true after this; the failure shows in `finish`.
    fail(index_output.failure(e.text));
  }
  return true;
}

bool IndexWriter::finish() {
  if (!writer) return !failed;
  // Needs the writer, so it comes before the reset. A second call finds no writer and just repeats
  // the result.
  if (pending) write_run();
  writer.reset();
  if (!index_output.close()) fail(index_output.failure());
  if (frame_output.is_open() && !frame_output.close() && !failed) {
    failed = true;
    Torvex::Log::Error() << "Can't write output file: " << frame_path << ": " << frame_output.failure() << std::endl;
  }
  return !failed;
}

bool IndexWriter::commit() {
  if (failed) return false;
  // The frame file goes first, so that no index takes its name while the frames it refers to have
  // failed to take theirs.
  if (!frame_output.commit()) {
    failed = true;
    Torvex::Log::Error() << "Can't write output file: " << frame_path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  if (!index_output.commit()) {
    fail(std::strerror(errno));
    return false;
  }
  return true;
}

void IndexWriter::discard() {
  writer.reset();
  index_output.discard();
  frame_output.discard();
}

bool IndexWriter::close() {
  if (!writer) return !failed;
  if (finish() && commit()) return true;
  discard();
  return false;
}

void IndexWriter::set_tables(const std::string& tables_) { tables = tables_; }

void IndexWriter::set_stream_headers(const std::string& pes) { stream_headers = pes; }

void IndexWriter::add_packet(IndexGen::IndexPacket& packet) {
  if (!writer) return;
  if (packet.state != IndexGen::PacketState::FRAME) {
    add_timing_point(packet.packet.offset, packet.npt);
    return;
  }
  if (packet.frame_start) {
    // A new access point ends the one before it, even if its end mark was lost.
    if (pending) write_run();
    // Used up by the first block made after this, so only one block of the run carries FLAG_INTRA.
    intra_pending = true;
    if (!tables.empty()) chunk(tables, packet, 0);
    // Changes the stored headers in place, so it has to run before they are copied into blocks.
    renumber_stream_headers(packet.packet.continuity);
    if (!stream_headers.empty()) chunk(stream_headers, packet, Block::FLAG_PES_START);
    new_run = true;
  }
  if (packet.modified) {
    add_inline(packet);
  } else {
    add_reference(packet);
  }
  if (packet.last_mark_is_end()) write_run();
}

void IndexWriter::add_timing_block(std::uint64_t offset, double npt) {
  last_npt = npt;
  // Once a range is open, `add_reference` stretches the run's last block. A timing block put there
  // would have its length reckoned from its own `ref_offset` of 0, so in that case the block is
  // written by itself, at once.
  if (new_run) {
    // Belongs to the pending access point, whose last block has no
    // reference range open.
    Block& block = new_block(offset);
    block.npt = npt;
    block.flags |= Block::FLAG_NEW_NPT;
    return;
  }
  Block block(block_size);
  block.offset = offset;
  block.npt = npt;
  block.flags = Block::FLAG_NEW_NPT;
  write_block(block);
}

Block& IndexWriter::new_block(std::uint64_t offset) {
  if (pending == MAX_RUN_BLOCKS) {
    // Past what a run can count: the access point cannot be indexed, and
    // its blocks are overwritten from here on rather than kept.
    if (!dropping) {
      Torvex::Log::Error() << "Access point at offset " << blocks.front().offset << " needs more than "
                           << MAX_RUN_BLOCKS << " index blocks - left out" << std::endl;
    }
    dropping = true;
    pending = 0;
  }
  // Slots are reused from run to run and `pending` alone tells which are live, so every field
  // below is set afresh.
  if (pending == blocks.size()) blocks.emplace_back(block_size);
  Block& block = blocks[pending++];
  block.block_size = block_size;
  block.offset = offset;
  block.npt = last_npt;
  block.flags = intra_pending ? Block::FLAG_INTRA : 0;
  block.count = 0;
  block.index = 0;
  block.ref_length = 0;
  block.ref_offset = 0;
  block.data.clear();
  intra_pending = false;
  return block;
}

// An NPT of 0 means the packet has none and the last one carries on. As `last_npt` is updated
// here, a packet spread over several blocks flags a new NPT only on the first.
void IndexWriter::set_block_npt(Block& block, const IndexGen::IndexPacket& packet) {
  if (packet.npt == 0) {
    block.npt = last_npt;
    return;
  }
  block.npt = packet.npt;
  if (packet.npt != last_npt) {
    block.flags |= Block::FLAG_NEW_NPT;
    last_npt = packet.npt;
  }
}

// Cuts bytes to fit the blocks without regard to packet boundaries: with room for 1000, 12 packets
// (2256 bytes) become 1000, 1000 and 256. Each block gets the input offset of the same packet.
void IndexWriter::chunk(const std::string& bytes, const IndexGen::IndexPacket& packet, std::uint32_t first_flags) {
  const std::size_t piece = block_size - Block::HEADER_SIZE;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    Block& block = new_block(packet.packet.offset);
    set_block_npt(block, packet);
    if (at == 0) block.flags |= first_flags;
    block.data.assign(bytes, at, std::min(piece, bytes.size() - at));
  }
}

// The header packets lead the frame's first packet, so their continuity
// counters run up to the one just before its own.
void IndexWriter::renumber_stream_headers(std::uint32_t continuity) {
  const std::size_t packets = stream_headers.size() / TS_SIZE;
  for (std::size_t k = 0; k < packets; ++k) {
    const std::size_t at = (packets - 1 - k) * TS_SIZE + 3;
    // Adding 15 steps back by one modulo 16 without going negative. With 3 header packets before a
    // counter of 5, they get 4, 3 and 2 from last to first; before a counter of 0 the last one
    // gets 15. The upper half of the byte holds other header fields and is kept.
    const auto counter = static_cast<std::uint8_t>((continuity + 15 * (k + 1)) & 0x0F);
    const auto byte = static_cast<std::uint8_t>(stream_headers[at]);
    stream_headers[at] = static_cast<char>((byte & 0xF0) | counter);
  }
}

void IndexWriter::add_reference(IndexGen::IndexPacket& packet) {
  std::uint64_t position = packet.packet.offset;
  if (flags & Header::FLAG_FRAME_FILE) {
    // With the packet's own counter, as the inline packets and the stream
    // headers before them have theirs: frame assembly's ts_bytes count from
    // the access point's start instead.
    encoded.clear();
    std::uint32_t continuity = packet.packet.continuity;
    IndexGen::packetise(packet.packet, continuity, encoded);
    // Taken before the write, which moves `frame_position` past these bytes.
    position = frame_position;
    write_frames(encoded);
  }
  const bool npt_changes = packet.npt != 0 && packet.npt != last_npt;
  if (pending) {
    Block& last = blocks[pending - 1];
    // The range may start in a block that already holds inline data; it then stands for what
    // follows that data.
    if (new_run) last.ref_offset = position;
    last.flags |= Block::FLAG_REF_DATA;
    // The range runs from its start through this packet, with whatever lies between: started at
    // 1000 and now at 1376, it is 376 + 188 = 564 bytes long. When the NPT changes it stops short
    // of this packet, which opens the next block's range.
    last.ref_length = static_cast<std::uint32_t>(position - last.ref_offset) + (npt_changes ? 0 : TS_SIZE);
  }
  if (npt_changes || !pending) {
    // A new NPT starts a new range; so does an access point that has no
    // block yet, so that it leaves a trace.
    Block& block = new_block(packet.packet.offset);
    if (npt_changes) {
      last_npt = packet.npt;
      block.npt = packet.npt;
      block.flags |= Block::FLAG_NEW_NPT;
    }
    block.flags |= Block::FLAG_REF_DATA;
    block.ref_offset = position;
    block.ref_length = TS_SIZE;
  }
  new_run = false;
}

void IndexWriter::add_inline(const IndexGen::IndexPacket& packet) {
  // Inline data ends an open range, so the next unmodified packet has to set a new start.
  new_run = true;
  // Re-encoded so that the last of its packets carries the packet's own
  // continuity counter.
  encoded.clear();
  std::uint32_t continuity = packet.packet.continuity;
  IndexGen::packetise(packet.packet, continuity, encoded);
  const std::size_t count = encoded.size() / TS_SIZE;
  if (count > 1) {
    encoded.clear();
    // The first pass only shows how many packets come out. For 3 packets and an own counter of 1
    // the second starts at 15, giving 15, 0, 1.
    continuity = static_cast<std::uint32_t>((packet.packet.continuity + 16 - (count - 1) % 16) & 0x0F);
    IndexGen::packetise(packet.packet, continuity, encoded);
  }
  // With nothing to store, an empty block still records the offset and NPT, and the access point
  // if it starts here.
  if (encoded.empty()) {
    Block& block = new_block(packet.packet.offset);
    set_block_npt(block, packet);
    return;
  }
  // With stream headers present, their first block has already taken the PES flag.
  chunk(encoded, packet, packet.frame_start && stream_headers.empty() ? Block::FLAG_PES_START : 0);
}

// Only now is the run's length known: three blocks get count 3 and indexes 0, 1 and 2. A run that
// grew too long is dropped whole, and the flags are reset so that the next one starts clean.
void IndexWriter::write_run() {
  if (!dropping) {
    for (std::size_t i = 0; i < pending; ++i) {
      blocks[i].count = static_cast<std::uint16_t>(pending);
      blocks[i].index = static_cast<std::uint16_t>(i);
      write_block(blocks[i]);
    }
  }
  pending = 0;
  new_run = intra_pending = dropping = false;
}

void IndexWriter::write_block(const Block& block) {
  if (failed) return;
  try {
    block.write(*writer);
    // Reached only when the write did not throw, so the counts cover blocks that were put out.
    ++written;
    if (block.flags & Block::FLAG_INTRA) ++written_access_points;
  } catch (const Torvex::Channel::Error& e) {
    fail(index_output.failure(e.text));
  }
}

void IndexWriter::write_frames(const std::string& bytes) {
  if (failed) return;
  frame_output.stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  frame_position += bytes.size();
  if (!frame_output.stream) {
    // Also stops the index blocks, which would otherwise refer to frames that were not written.
    failed = true;
    Torvex::Log::Error() << "Can't write output file: " << frame_path << ": " << frame_output.failure() << std::endl;
  }
}

void IndexWriter::fail(const std::string& what) {
  if (failed) return;
  failed = true;
  Torvex::Log::Error() << "Can't write output file: " << index_path << ": " << what << std::endl;
}

}  // namespace Halvern::Index2
