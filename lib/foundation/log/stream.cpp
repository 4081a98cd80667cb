/*
 * Builds output streams that own the buffer turning their text into messages.
 */
#include "foundation/log/stream.h"

#include "foundation/log/distributor.h"

namespace Torvex::Log {

Stream::Stream(Channel& channel, int level)
    : std::ostream(nullptr), buffer(std::make_unique<StreamBuf>(channel, level)) {
  // The base is constructed before buffer, so the pointer can only be set here.
  rdbuf(buffer.get());
}

Stream::~Stream() { rdbuf(nullptr); }

Error::Error() : Stream(logger, ERROR) {}

Summary::Summary() : Stream(logger, SUMMARY) {}

Detail::Detail() : Stream(logger, DETAIL) {}

}  // namespace Torvex::Log
