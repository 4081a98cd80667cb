#include "indexer/driver.h"

#include "foundation/log/stream.h"

namespace Halvern::IndexGen {

// The transport-stream pipeline and the index generator it needs are not in
// this program yet: say so rather than write an empty index.
ExitCode Driver::run() {
  Torvex::Log::Error() << "Indexing is not available in this build of tsindexer" << std::endl;
  return ExitCode::FILE;
}

}  // namespace Halvern::IndexGen
