#pragma once

#include <streambuf>
#include <string>

#include "foundation/log/channel.h"

namespace Torvex::Log {

// Collects characters until a newline, then hands the line to `channel` as
// one message of `level`, stamped with the time of the newline. Flushing does
// nothing; text without a final newline is never sent.
// Thread contract: one thread at a time (each logging function has its own).
class StreamBuf : public std::streambuf {
public:
  StreamBuf(Channel& channel_, int level_) : channel(channel_), level(level_) {}

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
  void complete();

  std::string line;
  Channel& channel;
  int level;
};

}  // namespace Torvex::Log
