#pragma once

#include <memory>
#include <ostream>

#include "foundation/log/channel.h"
#include "foundation/log/stream_buf.h"

namespace Torvex::Log {

// An output stream whose lines become log messages of one level.
// Thread contract: one thread at a time.
class Stream : public std::ostream {
public:
  Stream(Channel& channel, int level);
  ~Stream() override;

private:
  std::unique_ptr<StreamBuf> buffer;
};

// The three level streams on the global logger.
class Error : public Stream {
public:
  Error();
};

class Summary : public Stream {
public:
  Summary();
};

class Detail : public Stream {
public:
  Detail();
};

// What a logging function declares: one stream per level.
struct StreamSet {
  Error error;
  Summary summary;
  Detail detail;
};

}  // namespace Torvex::Log
