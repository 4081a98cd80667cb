#pragma once

#include "foundation/channel/reader.h"

namespace Torvex::Channel {

// Reads from a file descriptor that the caller opens and closes. An
// interrupted read is not retried: it throws.
// Thread contract: no lock; one thread at a time.
class FDReader : public Reader {
public:
  explicit FDReader(int fd_) : fd(fd_) {}

  size_t basic_read(void* buf, size_t count) override;

private:
  int fd;
};

}  // namespace Torvex::Channel
