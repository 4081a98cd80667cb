#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace Torvex::Misc {

// Stream data as an ordered list of segments, each owned memory or a view
// into memory owned elsewhere, so that packets are cut, prefixed with headers
// and gathered for a vectored send without copying the payload.
//
// On the per-packet send path: once the segment array has grown to the
// largest count in use (it only doubles, never shrinks) and allocate() has
// warmed up, no operation allocates.
//
// Ownership: the buffer owns its array, the `owned` allocation (new[]) of each
// segment in use, and the memory allocate() hands out. Buffers cannot be
// copied, since two owners would free the same memory; they can be moved.
//
// Thread contract: no lock; one thread uses a buffer at a time.
class SegmentBuffer {
public:
  struct Segment {
    unsigned char* owned = nullptr;  // freed with delete[] when dropped; null for a view
    unsigned char* data = nullptr;
    uint64_t length = 0;  // an emptied segment stays in the list
  };

  explicit SegmentBuffer(uint32_t capacity = 4);
  ~SegmentBuffer();
  SegmentBuffer(const SegmentBuffer&) = delete;
  SegmentBuffer& operator=(const SegmentBuffer&) = delete;
  SegmentBuffer(SegmentBuffer&& other) noexcept;
  SegmentBuffer& operator=(SegmentBuffer&& other) noexcept;

  uint64_t get_length() const;
  uint32_t get_count() const { return count; }
  uint32_t get_capacity() const { return capacity; }
  const Segment& operator[](uint32_t i) const { return segments[i]; }
  Segment& operator[](uint32_t i) { return segments[i]; }

  // Appends a copy of the segment, taking over its owned allocation.
  // Null only when the array cannot grow any further.
  Segment* add(const Segment& segment);
  // Appends the other buffer's segments as views: the other buffer stays
  // the owner of what it owns and must outlive the use of these views.
  void add(const SegmentBuffer& other);
  // Inserts before the entry at index (index == count appends); false,
  // with nothing changed, for an index beyond count.
  bool insert(const Segment& segment, uint32_t index);
  // Resizes the array; false, with nothing changed, when n is below count
  // or 0.
  bool reserve(uint32_t n);

  // Memory owned by the buffer until the next reset, for headers a filter
  // adds as view segments; reused across resets, so it stops allocating.
  unsigned char* allocate(uint64_t n);

  // Drops n bytes from the front; emptied segments stay until reset.
  void consume(uint64_t n);
  // Cuts the total to n bytes, freeing owned segments past the cut, and
  // returns the new total (unchanged when it was already n or less).
  uint64_t limit(uint64_t n);
  // Overwrites up to n bytes at offset, across segments; nothing is written
  // past the end of the data.
  void replace(uint64_t offset, const unsigned char* source, uint64_t n);
  // n contiguous bytes at offset: a pointer into a segment when they lie
  // inside one, else copied into scratch (of scratch_size bytes). Null when
  // fewer than n bytes remain or they do not fit in scratch.
  const unsigned char* get_flat_data(uint64_t offset, uint64_t n, unsigned char* scratch, uint64_t scratch_size) const;
  // Writes {data, length} of the non-empty segments; returns their number,
  // or max + 1 when more than max were needed.
  uint32_t fill_iovec(iovec* out, uint32_t max) const;
  // Drops every segment, freeing owned ones; the array keeps its capacity.
  void reset();
  void dump(std::ostream& s, bool hex) const;

private:
  bool grow();
  void release();

  uint32_t capacity;
  uint32_t count = 0;
  Segment* segments;

  // allocate()'s memory: chunks that never move, handed out in order.
  struct Chunk {
    std::unique_ptr<unsigned char[]> memory;
    uint64_t size;
  };
  std::vector<Chunk> chunks;
  size_t chunk_index = 0;
  uint64_t chunk_used = 0;
};

}  // namespace Torvex::Misc
