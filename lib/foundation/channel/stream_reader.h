#pragma once

#include <istream>

#include "foundation/channel/reader.h"

namespace Torvex::Channel {

// Reads from a standard input stream (a file or a string stream) that stays
// the caller's and outlives the reader. The reader never closes it and never
// clears its state: once the stream has failed, which includes having run
// into its end, every further read throws Error STREAM_FAILED "Stream
// failed", so Reader::read across the end of a stream fails with that code
// rather than END_OF_DATA.
// Thread contract: no lock; one thread at a time, with the stream.
class StreamReader : public Reader {
public:
  explicit StreamReader(std::istream& stream_) : stream(stream_) {}

  // Returns the bytes the stream delivered: short, and 0, at its end.
  size_t basic_read(void* buf, size_t count) override;
  bool rewindable() const override { return true; }
  // Steps the stream back; Error STREAM_FAILED "Rewound too far" past the
  // first byte read through this reader, FAILED "Can't rewind" when the
  // stream cannot seek (offset then stays reduced).
  void rewind(size_t n) override;

private:
  std::istream& stream;
};

}  // namespace Torvex::Channel
