#pragma once

#include "foundation/channel/writer.h"

namespace Torvex::Channel {

// Writes to a file descriptor that the caller opens and closes. An
// interrupted or partial write is not retried: it throws.
// Thread contract: no lock; one thread at a time.
class FDWriter : public Writer {
public:
  explicit FDWriter(int fd_) : fd(fd_) {}

  void basic_write(const void* buf, size_t count) override;

private:
  int fd;
};

}  // namespace Torvex::Channel
