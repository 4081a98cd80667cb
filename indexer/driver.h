#pragma once

#include "indexer/exit_code.h"
#include "indexer/options.h"
#include "indexer/statistics.h"

namespace Halvern::IndexGen {

// The run of one input: opens the input and finds its first packet, opens
// the index writer the options choose, chains the packet pipes, feeds the
// whole input through them in 64 KiB chunks and closes the writer. What it
// builds lives until the driver goes, so the report can be written in
// between.
// Thread contract: main thread only; single-threaded throughout.
class Driver {
 public:
  explicit Driver(const Options& options_) : options(options_) {}

  // ExitCode::OK once the input is exhausted and the index is complete on
  // disk; otherwise the failure, already logged.
  ExitCode run();
  const Statistics& statistics() const { return measured; }

 private:
  const Options& options;
  Statistics measured;
};

}  // namespace Halvern::IndexGen
