/*
 * Serves basic_read from a std::istream and takes the result from gcount, so bytes that arrive
 * before the end are still returned and counted. A rewind moves offset and the stream's get
 * position back by the same amount.
 */
#include "foundation/channel/stream_reader.h"

#include <limits>

namespace Torvex::Channel {

namespace {

// Counts beyond what a streamsize holds are read in more than one call.
std::streamsize piece(size_t count) {
  constexpr auto most = static_cast<size_t>(std::numeric_limits<std::streamsize>::max());
  return static_cast<std::streamsize>(count < most ? count : most);
}

}  // namespace

size_t StreamReader::basic_read(void* buf, size_t count) {
  if (stream.fail()) throw Error(Error::Code::STREAM_FAILED, "Stream failed");
  if (buf) {
    stream.read(static_cast<char*>(buf), piece(count));
  } else {
    stream.ignore(piece(count));
  }
  const auto got = static_cast<size_t>(stream.gcount());
  offset += got;
  return got;
}

void StreamReader::rewind(size_t n) {
  // Tested before the subtraction, because offset is unsigned and would wrap.
  if (n > offset) throw Error(Error::Code::STREAM_FAILED, "Rewound too far");
  offset -= n;
  stream.seekg(-static_cast<std::streamoff>(n), std::ios::cur);
  if (stream.fail()) throw Error(Error::Code::FAILED, "Can't rewind");
}

}  // namespace Torvex::Channel
