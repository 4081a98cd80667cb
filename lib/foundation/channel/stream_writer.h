#pragma once

#include <ostream>

#include "foundation/channel/writer.h"

namespace Torvex::Channel {

// Writes to a standard output stream (a file or a string stream) that stays
// the caller's and outlives the writer. The writer never flushes or closes
// it: bytes still buffered when the owner closes the stream can fail then,
// so the owner checks the stream after its flush.
// Thread contract: no lock; one thread at a time, with the stream.
class StreamWriter : public Writer {
public:
  explicit StreamWriter(std::ostream& stream_) : stream(stream_) {}

  // Error STREAM_FAILED "Stream failed" when the stream had already failed
  // or fails in this write (a full disk, say); offset then counts the
  // bytes of the failed write.
  void basic_write(const void* buf, size_t count) override;
  bool rewindable() const override { return true; }
  // As StreamReader::rewind, on the put position.
  void rewind(size_t n) override;

private:
  std::ostream& stream;
};

}  // namespace Torvex::Channel
