#include "foundation/channel/stream_writer.h"

namespace Torvex::Channel {

void StreamWriter::basic_write(const void* buf, size_t count) {
  if (stream.fail()) throw Error(Error::Code::STREAM_FAILED, "Stream failed");
  stream.write(static_cast<const char*>(buf), static_cast<std::streamsize>(count));
  offset += count;
  // Reported by the write that failed, not only by the next one, which may
  // never come.
  if (stream.fail()) throw Error(Error::Code::STREAM_FAILED, "Stream failed");
}

void StreamWriter::rewind(size_t n) {
  if (n > offset) throw Error(Error::Code::STREAM_FAILED, "Rewound too far");
  offset -= n;
  stream.seekp(-static_cast<std::streamoff>(n), std::ios::cur);
  if (stream.fail()) throw Error(Error::Code::FAILED, "Can't rewind");
}

}  // namespace Torvex::Channel
