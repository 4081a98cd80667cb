/*
 * Writes an index in two passes over one stream. Space for the header and offset index is skipped
 * first; queued frames then go out as aligned blocks once enough later frames are known, each
 * recording its position in the entry of the same number. At the end the stream is rewound and the
 * reserved space filled from those entries. The order is therefore placeholder, entries and
 * frames, flush, index, close, commit. After a write error nothing more is put out, but the
 * bookkeeping runs on and `close` reports the failure.
 */
#include "indexer/index/index_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "foundation/channel/error.h"
#include "foundation/log/stream.h"

namespace Halvern::Index {

namespace {

const char BLOCK_MAGIC[] = "MTSQ";
const char FILE_MAGIC[] = "HVIF";

std::uint64_t round_up(std::uint64_t value) {
  return (value + IndexFile::ALIGNMENT - 1) / IndexFile::ALIGNMENT * IndexFile::ALIGNMENT;
}

// The negated test also turns NaN into 0, and the upper bound is checked before the cast, which is
// undefined for a value out of range. Fractions are cut off: 1.2345 s gives 1234.
std::uint32_t milliseconds(double npt) {
  const double ms = npt * 1000;
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t length_of(const std::string& frame) { return static_cast<std::uint32_t>(frame.size()); }

}  // namespace

IndexFile::IndexFile(const std::string& path) : name(path) {
  if (!output.create(path)) {
    const int error = errno;
    Torvex::Log::Error() << "Can't open output file: " << name << ": " << std::strerror(error) << std::endl;
    // Logging may change errno, which callers read after a failed open.
    errno = error;
    return;
  }
  writer = std::make_unique<Torvex::Channel::StreamWriter>(output.stream);
}

bool IndexFile::create_placeholder(std::uint64_t size) {
  input_size = size;
  // Only whole slices count: 200000 bytes at a precision of 65536 give 3 entries. `precision` must
  // not be 0.
  entry_count = input_size / precision;
  // D is reckoned from 20 + 16n, which always leaves room for the 24-byte
  // header: 20 + 16n is 4 past a multiple of 16.
  const std::uint64_t space = 20 + ENTRY_SIZE * entry_count;
  first_block = round_up(space);
  if (first_block > std::numeric_limits<std::uint32_t>::max()) {
    Torvex::Log::Error() << "An HVI offset index of " << entry_count << " entries does not fit the format:"
                         << " the index precision " << precision << " is too fine for an input of " << input_size
                         << " bytes" << std::endl;
    return false;
  }
  reserved_entries = entry_count;
  Torvex::Log::Detail() << "Creating index placeholder with " << entry_count << " index entries" << std::endl;
  try {
    writer->skip(static_cast<std::size_t>(first_block));
  } catch (const Torvex::Channel::Error& e) {
    // The function still returns true after this; `failed` is set, so `close` reports it.
    fail(output.failure(e.text));
  }
  return true;
}

void IndexFile::set_input_size(std::uint64_t size) {
  input_size = size;
  // The blocks follow right after the reserved space, so an input that turns out larger cannot
  // gain entries; a smaller one uses fewer.
  entry_count = std::min(input_size / precision, reserved_entries);
}

void IndexFile::add_entry(std::uint64_t input_offset, double npt) { entries.push_back({input_offset, npt, 0}); }

void IndexFile::add_frame(std::string frame) {
  frames.push_back(std::move(frame));
  ++pending;
  write_block(false);
}

// A block lists the `links` frames after its own, so it waits for them;
// at the end the last blocks list fewer.
void IndexFile::write_block(bool final) {
  const std::size_t queued = frames.size();
  // With 16 links the first block waits for the 17th frame. The first test keeps the subtraction
  // below from wrapping.
  if (pending > queued || (!final && pending <= links)) return;
  // Frames without a block sit at the tail of the queue: 33 queued with 17 pending give index 16,
  // with 16 frames on each side.
  const std::size_t idx = queued - pending;
  const std::uint32_t k = blocks_written;
  const std::uint64_t position = writer->offset;
  std::uint32_t npt = 0;
  std::uint64_t input_offset = 0;
  if (k < entries.size()) {
    entries[k].block_position = position;
    npt = milliseconds(entries[k].npt);
    input_offset = entries[k].input_offset;
  } else {
    Torvex::Log::Error() << "Ran out of original index offsets at block " << k << std::endl;
  }
  last_block_position = position;
  ++blocks_written;
  // Counted down even after a failure, or the loop in `flush_blocks` would not end.
  --pending;
  const std::size_t following = pending;
  const std::size_t preceding = std::min<std::size_t>(idx, links);
  if (!failed) {
    try {
      Torvex::Channel::Writer& out = *writer;
      out.write(BLOCK_MAGIC);
      out.write_nbo_32(length_of(frames[idx]));
      out.write_nbo_32(npt);
      out.write_nbo_64(input_offset);
      out.write_byte(static_cast<unsigned>(following));
      out.write_byte(static_cast<unsigned>(preceding));
      for (std::size_t f = 1; f <= following; ++f) out.write_nbo_32(length_of(frames[idx + f]));
      for (std::size_t b = 1; b <= preceding; ++b) out.write_nbo_32(length_of(frames[idx - b]));
      // With 16 lengths each way the block header takes 22 + 32 x 4 = 150 bytes, so the frame
      // starts 4096 bytes after its block does.
      out.align(ALIGNMENT);
      out.write(frames[idx]);
      out.align(ALIGNMENT);
    } catch (const Torvex::Channel::Error& e) {
      fail(output.failure(e.text));
    }
  }
  // What stays is enough for the next block: with 16 links, 16 frames already written and 16
  // pending.
  if (frames.size() > 2 * static_cast<std::size_t>(links)) frames.pop_front();
}

void IndexFile::flush_blocks() {
  while (pending) write_block(true);
  Torvex::Log::Detail() << blocks_written << " blocks output" << std::endl;
}

void IndexFile::write_index() {
  Torvex::Log::Detail() << "Completing index with " << blocks_written << " blocks" << std::endl;
  if (failed) return;
  output.stream.seekp(0);
  Torvex::Channel::StreamWriter out(output.stream);
  try {
    out.write(FILE_MAGIC);
    out.write_nbo_32(static_cast<std::uint32_t>(first_block));
    out.write_nbo_32(VERSION);
    out.write_nbo_32(blocks_written);
    out.write_nbo_32(precision);
    out.write_nbo_32(static_cast<std::uint32_t>(entry_count));
    // Never without entries once the closing one is in; else the offset
    // index stays zero.
    if (!entries.empty()) {
      std::size_t j = 0;
      std::uint64_t next = entries.size() > 1 ? entries[1].input_offset : input_size;
      for (std::uint64_t i = 0; i < entry_count; ++i) write_index_entry(out, i * precision, j, next);
    }
    out.align(ALIGNMENT);
  } catch (const Torvex::Channel::Error& e) {
    fail(output.failure(e.text));
  }
}

// Each slice of the input maps to the last access point that starts at or
// before it (the first one for slices before it). Offsets taken from an
// offset sync file need not grow, which can run the entries out early.
void IndexFile::write_index_entry(Torvex::Channel::Writer& out, std::uint64_t target, std::size_t& j,
                                  std::uint64_t& next) {
  const std::size_t last = entries.size() - 1;
  // `j` and `next` carry over between calls, so the table is filled in one walk through the
  // entries. With entries at 0, 100000 and 140000, target 65536 stays at entry 0 and 131072 moves
  // on to entry 1.
  while (target >= next && j < last) {
    ++j;
    if (j == last) {
      next = input_size;
      Torvex::Log::Error() << "Ran out of original offsets at block " << j << " - using end-of-file" << std::endl;
      break;
    }
    next = entries[j + 1].input_offset;
  }
  std::uint64_t block;
  // Without blocks there is no position to store, so the entry's number goes in; this also keeps
  // `blocks_written - 1` below from wrapping.
  if (blocks_written == 0) {
    block = j;
  } else if (j >= blocks_written) {
    Torvex::Log::Error() << "Ran out of extracted blocks for file offset " << target << ": need " << j
                         << ", using last (" << blocks_written - 1 << ")" << std::endl;
    block = last_block_position / ALIGNMENT;
  } else {
    block = entries[j].block_position / ALIGNMENT;
  }
  out.write_nbo_32(static_cast<std::uint32_t>(block));
  out.write_nbo_32(milliseconds(entries[j].npt));
  out.write_nbo_64(entries[j].input_offset);
}

bool IndexFile::close() {
  writer.reset();
  if (!output.close()) fail(output.failure());
  return !failed;
}

bool IndexFile::commit() {
  if (failed) return false;
  if (!output.commit()) fail(std::strerror(errno));
  return !failed;
}

void IndexFile::fail(const std::string& what) {
  if (failed) return;
  failed = true;
  Torvex::Log::Error() << "Can't write output file: " << name << ": " << what << std::endl;
}

}  // namespace Halvern::Index
