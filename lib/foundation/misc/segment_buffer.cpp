/*
 * Keeps an array of segments whose entries are plain pointer records, so growing, inserting and
 * moving copy pointers and leave the payload in place. Adding goes through grow, which doubles the
 * array when it is full; reading and cutting walk the first count entries. Header memory comes
 * from a separate list of chunks with a cursor, which reset rewinds without freeing.
 */
#include "foundation/misc/segment_buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "foundation/misc/dumper.h"

namespace Torvex::Misc {

namespace {

constexpr uint64_t MIN_CHUNK = 512;

}  // namespace

// A requested capacity of 0 becomes 1. The array is sized from the member, which is declared
// before segments and so is already set.
SegmentBuffer::SegmentBuffer(uint32_t capacity_)
    : capacity(capacity_ ? capacity_ : 1), segments(new Segment[capacity]()) {}

SegmentBuffer::~SegmentBuffer() { release(); }

SegmentBuffer::SegmentBuffer(SegmentBuffer&& other) noexcept
    : capacity(std::exchange(other.capacity, 0)),
      count(std::exchange(other.count, 0)),
      segments(std::exchange(other.segments, nullptr)),
      chunks(std::move(other.chunks)),
      chunk_index(std::exchange(other.chunk_index, 0)),
      chunk_used(std::exchange(other.chunk_used, 0)) {
  other.chunks.clear();
}

SegmentBuffer& SegmentBuffer::operator=(SegmentBuffer&& other) noexcept {
  if (this != &other) {
    // Frees this buffer's own segments and array first; the assignments below would otherwise lose
    // the only pointers to them.
    release();
    capacity = std::exchange(other.capacity, 0);
    count = std::exchange(other.count, 0);
    segments = std::exchange(other.segments, nullptr);
    chunks = std::move(other.chunks);
    other.chunks.clear();
    chunk_index = std::exchange(other.chunk_index, 0);
    chunk_used = std::exchange(other.chunk_used, 0);
  }
  return *this;
}

void SegmentBuffer::release() {
  // Must come before the array is deleted, since reset reads the owned pointers from it.
  reset();
  delete[] segments;
  segments = nullptr;
  capacity = 0;
}

uint64_t SegmentBuffer::get_length() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += segments[i].length;
  return total;
}

bool SegmentBuffer::grow() {
  if (count < capacity) return true;
  // A moved-from buffer has no array; it starts again from a small one.
  if (capacity > UINT32_MAX / 2) return false;
  return reserve(capacity ? capacity * 2 : 4);
}

SegmentBuffer::Segment* SegmentBuffer::add(const Segment& segment) {
  if (!grow()) return nullptr;
  segments[count] = segment;
  return &segments[count++];
}

void SegmentBuffer::add(const SegmentBuffer& other) {
  if (&other == this) return;
  for (uint32_t i = 0; i < other.count; ++i) {
    Segment view = other.segments[i];
    // Only the other buffer may free the memory, so the copy gives up ownership. If the array
    // cannot grow, the views added so far stay.
    view.owned = nullptr;
    if (!add(view)) return;
  }
}

bool SegmentBuffer::insert(const Segment& segment, uint32_t index) {
  if (index > count || !grow()) return false;
  // Source and target overlap by all but one entry, so the move runs from the back; grow has made
  // sure that the slot at count exists.
  std::move_backward(segments + index, segments + count, segments + count + 1);
  segments[index] = segment;
  ++count;
  return true;
}

bool SegmentBuffer::reserve(uint32_t n) {
  if (n < count || n == 0) return false;
  Segment* bigger = new Segment[n]();
  std::copy(segments, segments + count, bigger);
  // Segment has no destructor, so this frees only the array; the owned allocations live on through
  // the copied pointers. Segment pointers or references obtained earlier are now stale.
  delete[] segments;
  segments = bigger;
  capacity = n;
  return true;
}

unsigned char* SegmentBuffer::allocate(uint64_t n) {
  while (chunk_index < chunks.size()) {
    Chunk& chunk = chunks[chunk_index];
    // Compares with the space left, as chunk_used + n could overflow. A chunk that is too full is
    // passed over until the next reset: after allocate(100) in a 512-byte chunk, allocate(500)
    // finds 412 left and gets a new chunk of 1024.
    if (n <= chunk.size - chunk_used) {
      unsigned char* p = chunk.memory.get() + chunk_used;
      chunk_used += n;
      return p;
    }
    ++chunk_index;
    chunk_used = 0;
  }
  uint64_t size = std::max({n, MIN_CHUNK, chunks.empty() ? 0 : chunks.back().size * 2});
  chunks.push_back({std::make_unique<unsigned char[]>(size), size});
  chunk_index = chunks.size() - 1;
  chunk_used = n;
  return chunks.back().memory.get();
}

void SegmentBuffer::consume(uint64_t n) {
  for (uint32_t i = 0; i < count; ++i) {
    Segment& s = segments[i];
    if (!s.length) continue;
    if (n < s.length) {
      // Only data advances; owned keeps the start of the allocation, which delete[] needs. With
      // lengths 3 and 5, consume(4) empties the first and leaves 4 bytes in the second.
      s.data += n;
      s.length -= n;
      return;
    }
    n -= s.length;
    s.length = 0;
  }
}

uint64_t SegmentBuffer::limit(uint64_t n) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += segments[i].length;
    if (total < n) continue;
    // Trims the segment in which the total reaches n. With lengths 4, 6 and 5, limit(7) gets here
    // at total 10, cuts the second to 3 and drops the third.
    segments[i].length -= total - n;
    for (uint32_t j = i + 1; j < count; ++j) {
      delete[] segments[j].owned;
      segments[j] = Segment();
    }
    count = i + 1;
    return n;
  }
  return total;
}

void SegmentBuffer::replace(uint64_t offset, const unsigned char* source, uint64_t n) {
  uint32_t i = 0;
  while (i < count && offset >= segments[i].length) offset -= segments[i++].length;
  for (; i < count && n; ++i) {
    uint64_t piece = std::min(n, segments[i].length - offset);
    std::memcpy(segments[i].data + offset, source, piece);
    source += piece;
    n -= piece;
    // The offset applies only to the first segment touched; later pieces start at the front of
    // theirs.
    offset = 0;
  }
}

const unsigned char* SegmentBuffer::get_flat_data(uint64_t offset, uint64_t n, unsigned char* scratch,
                                                  uint64_t scratch_size) const {
  uint32_t i = 0;
  while (i < count && offset >= segments[i].length) offset -= segments[i++].length;
  // The offset is at or past the end of the data.
  if (i == count) return nullptr;
  if (n < segments[i].length - offset) return segments[i].data + offset;
  if (n > scratch_size) return nullptr;
  uint64_t copied = 0;
  for (; i < count && copied < n; ++i) {
    uint64_t piece = std::min(n - copied, segments[i].length - offset);
    std::memcpy(scratch + copied, segments[i].data + offset, piece);
    copied += piece;
    offset = 0;
  }
  return copied == n ? scratch : nullptr;
}

uint32_t SegmentBuffer::fill_iovec(iovec* out, uint32_t max) const {
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!segments[i].length) continue;
    // Tested only on meeting another non-empty segment, so exactly max of them still fit.
    if (written == max) return max + 1;
    out[written].iov_base = segments[i].data;
    out[written].iov_len = segments[i].length;
    ++written;
  }
  return written;
}

void SegmentBuffer::reset() {
  for (uint32_t i = 0; i < count; ++i) {
    delete[] segments[i].owned;
    segments[i] = Segment();
  }
  count = 0;
  // The chunks stay for reuse, so memory handed out earlier will be overwritten by later allocate
  // calls.
  chunk_index = 0;
  chunk_used = 0;
}

void SegmentBuffer::dump(std::ostream& s, bool hex) const {
  s << "Buffer (" << count << "/" << capacity << "):\n";
  for (uint32_t i = 0; i < count; ++i) {
    const Segment& seg = segments[i];
    s << (seg.owned ? "* " : "  ") << seg.length << '\n';
    if (hex) Dumper(s).dump(seg.data, static_cast<int>(std::min<uint64_t>(seg.length, INT_MAX)));
  }
  s << "Total length " << get_length() << '\n';
}

}  // namespace Torvex::Misc
